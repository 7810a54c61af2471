// Prints the value of the boot semaphore (1 free, 0 held), or -1 when the set does not
// exist. Static, for the machine, whose busybox has no ipcs.
#include <sys/sem.h>

#include <cstdio>

#include "platform/boot/bootlock.h"

int main() {
    int id = semget(VELM_BOOT_SEM_KEY, 1, 0);
    std::printf("%d\n", id < 0 ? -1 : semctl(id, 0, GETVAL));
    return 0;
}
