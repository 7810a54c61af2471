// The reference loops of the patch tool's benchmark: reads a file in 256 KiB pieces (as the
// tool does) and prints its CRC-32, by zlib's crc32 ("zlib") or by the byte-at-a-time table the
// tools used before ("bytewise"), so that the tool's own figures stand beside a plain loop over
// the same bytes.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kTable = MakeTable();

uint32_t Bytewise(uint32_t crc, const unsigned char *data, size_t size) {
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = kTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 || (std::strcmp(argv[1], "zlib") != 0 && std::strcmp(argv[1], "bytewise") != 0)) {
        std::fprintf(stderr, "usage: tools_crc_loop zlib|bytewise FILE\n");
        return 64;
    }
    const bool zlib = std::strcmp(argv[1], "zlib") == 0;
    int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[2]);
        return 2;
    }
    std::vector<unsigned char> buf(256 << 10);
    uint32_t crc = 0;
    unsigned long long total = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0) {
            std::perror(argv[2]);
            close(fd);
            return 2;
        }
        if (n == 0) break;
        crc = zlib ? static_cast<uint32_t>(crc32(crc, buf.data(), static_cast<uInt>(n)))
                   : Bytewise(crc, buf.data(), static_cast<size_t>(n));
        total += static_cast<unsigned long long>(n);
    }
    close(fd);
    std::printf("%u %llu\n", crc, total);
    return 0;
}
