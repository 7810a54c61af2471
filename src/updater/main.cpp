// Entry point (to be completed): start-up, options, dispatch, exit codes.
#include <cstdio>

int main() {
    std::puts("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]");
    return 0;
}
