// Stand-in for the appliance's "/usr/bin/cksum": with "-o 3" prints, per file,
// the CRC-32 of ISO 8802-3 in decimal, the size in bytes and the name.
// Without files it reads standard input and prints the checksum and the size.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crc32.h"

namespace {

bool Sum(int fd, unsigned long *crc, unsigned long long *size) {
    unsigned char buf[65536];
    uint32_t c = 0;
    unsigned long long total = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) break;
        c = tools::Crc32(c, buf, static_cast<size_t>(n));
        total += static_cast<unsigned long long>(n);
    }
    *crc = c;
    *size = total;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "-o") == 0) {
        if (std::strcmp(argv[2], "3") != 0) {
            std::fprintf(stderr, "cksum: only -o 3 is supported here\n");
            return 1;
        }
        first = 3;
    } else if (argc > 1 && std::strncmp(argv[1], "-o", 2) == 0) {
        if (std::strcmp(argv[1] + 2, "3") != 0) {
            std::fprintf(stderr, "cksum: only -o 3 is supported here\n");
            return 1;
        }
        first = 2;
    }
    unsigned long crc;
    unsigned long long size;
    if (first >= argc) {
        if (!Sum(0, &crc, &size)) return 1;
        std::printf("%lu %llu\n", crc, size);
        return 0;
    }
    int rc = 0;
    for (int i = first; i < argc; ++i) {
        int fd = open(argv[i], O_RDONLY);
        if (fd < 0 || !Sum(fd, &crc, &size)) {
            std::fprintf(stderr, "cksum: %s: %s\n", argv[i], std::strerror(errno));
            rc = 1;
        } else {
            std::printf("%lu %llu %s\n", crc, size, argv[i]);
        }
        if (fd >= 0) close(fd);
    }
    return rc;
}
