// Stand-in for the appliance's "/sbin/sfdisk": "sfdisk -l -uS -N<n> /dev/<disk>"
// prints one line for partition n from the disk's MBR, in the old format
// "DEVICE START END SIZE ID SYSTEM" (sizes in 512-byte sectors, id in hex).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Type names for the ids printed in the last column; any other id prints "Unknown".
const char *SystemName(unsigned id) {
    switch (id) {
        case 0x00: return "Empty";
        case 0x05: return "Extended";
        case 0x0b: return "W95 FAT32";
        case 0x0c: return "W95 FAT32 (LBA)";
        case 0x82: return "Linux swap / Solaris";
        case 0x83: return "Linux";
        case 0xef: return "EFI (FAT-12/16/32)";
        case 0xfd: return "Linux raid autodetect";
        default: return "Unknown";
    }
}

// MBR fields are little-endian, so bytes 00 08 00 00 give 2048.
uint32_t Le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

int main(int argc, char **argv) {
    bool list = false, sectors = false;
    int number = 0;
    const char *disk = nullptr;
    // Arguments may come in any order, and unknown options are ignored. The number follows "-N"
    // directly, and the last argument without a dash is the disk.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-l")) list = true;
        else if (!std::strcmp(argv[i], "-uS")) sectors = true;
        else if (!std::strncmp(argv[i], "-N", 2)) number = static_cast<int>(std::strtol(argv[i] + 2, nullptr, 10));
        else if (argv[i][0] != '-') disk = argv[i];
    }
    // Only this listing form is served, and only the four primary entries.
    if (!list || !sectors || number < 1 || number > 4 || !disk) {
        std::fprintf(stderr, "usage: sfdisk -l -uS -N<1-4> /dev/<disk>\n");
        return 1;
    }
    int fd = open(disk, O_RDONLY);
    unsigned char mbr[512];
    if (fd < 0 || pread(fd, mbr, sizeof mbr, 0) != static_cast<ssize_t>(sizeof mbr)) {
        std::fprintf(stderr, "sfdisk: cannot read %s\n", disk);
        return 1;
    }
    close(fd);
    // A table counts only if it ends with the boot signature bytes 0x55 0xAA at offsets 510 and
    // 511.
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) {
        std::fprintf(stderr, "sfdisk: %s: unrecognized partition table type\n", disk);
        return 1;
    }
    // The entries are 16 bytes each, starting at 0x1BE: the type is at byte 4, the start sector at
    // 8 and the sector count at 12. Partition 3 starts at 0x1DE.
    const unsigned char *e = mbr + 0x1BE + 16 * (number - 1);
    unsigned id = e[4];
    unsigned long long start = Le32(e + 8), size = Le32(e + 12);
    std::string device = std::string(disk) + std::to_string(number);
    // A zero-size entry prints as Empty with a dash for its end. Otherwise end = start + size - 1,
    // so start 2048 with size 4096 ends at 6143.
    if (size == 0)
        std::printf("%s  0  -  0  0  %s\n", device.c_str(), SystemName(0));
    else
        std::printf("%s  %llu  %llu  %llu  %x  %s\n", device.c_str(), start, start + size - 1, size, id,
                    SystemName(id));
    return 0;
}
