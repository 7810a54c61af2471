// The guest's syslog: receives datagrams on the socket given as the first argument
// ("/dev/log") and appends each, followed by a NUL byte, to the file given second.
// Static, so that it runs on the machine's busybox-only root.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    if (argc != 3) return 64;
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
    unlink(argv[1]);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return 1;
    chmod(argv[1], 0666);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return 1;
    char buf[8192 + 1];
    while (true) {
        ssize_t n = recv(sock, buf, sizeof buf - 1, 0);
        if (n < 0) continue;
        buf[n] = '\0';
        if (write(out, buf, static_cast<size_t>(n) + 1) < 0) return 1;
    }
}
