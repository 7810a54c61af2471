// The FAT check and repair before a "vfat" mount of a boot or factory partition, and
// the removal of the cluster chains the repair saved.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/boot/bootlock.h"
#include "platform/boot/bootlock_internal.h"
#include "platform/core/unique.h"
#include "platform/fs/fs.h"
#include "platform/proc/proc.h"

namespace {
constexpr const char kModule[] = "boot/boot_lock";

// Characters of the FAT checker's report that go into the log.
constexpr size_t kMaxRepairReport = 1024;

// True when the first sector of device is a FAT boot sector: the signature, a sector size the
// checker accepts, a power-of-two cluster size, reserved sectors and at least one FAT.
bool HoldsFat(const char *device) {
    unsigned char sector[512];
    UniqueFd fd(open(device, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd || pread(fd.get(), sector, sizeof sector, 0) != static_cast<ssize_t>(sizeof sector)) return false;
    unsigned bytesPerSector = sector[11] | (sector[12] << 8);
    unsigned sectorsPerCluster = sector[13];
    unsigned reservedSectors = sector[14] | (sector[15] << 8);
    bool sizeKnown = bytesPerSector == 512 || bytesPerSector == 1024 || bytesPerSector == 2048 || bytesPerSector == 4096;
    return sector[510] == 0x55 && sector[511] == 0xAA && sizeKnown && sectorsPerCluster != 0 &&
           (sectorsPerCluster & (sectorsPerCluster - 1)) == 0 && reservedSectors != 0 && sector[16] != 0;
}

// True for the checker's summary line ("DEVICE: N files, U/T clusters"): it went through the
// whole file system. A checker that stopped early ends 1 as well, without it.
bool IsSummary(const char *line, const char *device) {
    size_t n = strlen(device);
    return strncmp(line, device, n) == 0 && strncmp(line + n, ": ", 2) == 0 && strstr(line + n, " clusters") != nullptr;
}

// True for "FSCKnnnn.REC" in any case: the name under which the checker saves a cluster
// chain that no file owns.
bool IsSalvagedChain(const char *name) {
    if (strlen(name) != 12 || strncasecmp(name, "FSCK", 4) != 0 || strcasecmp(name + 8, ".REC") != 0) return false;
    for (int i = 4; i < 8; ++i)
        if (!isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}
}  // namespace

// Checks the FAT of device and repairs what a cut inside a write-back left torn (a
// directory entry whose clusters are free, FAT copies that differ): the driver would
// write through it and make it worse. Only for a device that is mounted nowhere. A
// clean file system is only read; a repair is flushed to the device before the mount.
// Whatever the checker says, the mount goes on. True when it repaired something; a
// device that holds no FAT is not checked.
bool BootFatRepair(const char *device) {
    if (!HoldsFat(device)) return false;
    char *const argv[] = {const_cast<char *>(VELM_FAT_CHECKER), const_cast<char *>("-a"), const_cast<char *>("-w"),
                          const_cast<char *>(device), nullptr};
    ChildWaitScope waitable;
    UniquePipe out(VLIBCPopenVector(VELM_FAT_CHECKER, "re", argv));
    if (!out) {
        BOOT_LOG("failed to run %s on %s", VELM_FAT_CHECKER, device);
        return false;
    }
    // What the checker found, in one line of bounded length for the log.
    std::string found;
    char line[256];
    bool checked = false;
    while (VLIBCProcFgets(line, sizeof line, out.get())) {
        line[strcspn(line, "\n")] = '\0';
        checked = checked || IsSummary(line, device);
        if (line[0] == '\0' || found.size() + 2 >= kMaxRepairReport) continue;
        if (!found.empty()) found += "; ";
        found.append(line, std::min(strlen(line), kMaxRepairReport - found.size()));
    }
    int word = VLIBCPclose(out.release());
    int code = word == -1 ? -1 : ExitStatus::FromWaitWord(word).code();
    if (code == 0) return false;
    if (code == 1 && checked) {
        BOOT_LOG("repaired the FAT of %s: %s", device, found.c_str());
        if (!VELMPathFlush(device)) BOOT_LOG("failed to flush %s (errno:%d)", device, errno);
        return true;
    }
    BOOT_LOG("%s %s did not end cleanly (exit:%d), mounting as it is: %s", VELM_FAT_CHECKER, device, code, found.c_str());
    return false;
}

// After a repair, on the mounted partition: the chains the checker saved as files at the
// top level are the unfinished writes of the torn files, not data of the partition. They
// would fill the small partition cut after cut: removed, and the removal flushed.
void BootFatRemoveSalvagedChains(const char *device) {
    UniqueDir dir(opendir(VELM_BOOT_MOUNT_POINT));
    if (!dir) return;
    int removed = 0;
    while (dirent *entry = readdir(dir.get())) {
        if (!IsSalvagedChain(entry->d_name)) continue;
        if (unlinkat(dirfd(dir.get()), entry->d_name, 0) == 0)
            ++removed;
        else
            BOOT_LOG("failed to remove %s/%s (errno:%d)", VELM_BOOT_MOUNT_POINT, entry->d_name, errno);
    }
    if (removed > 0 && VELMBootPartitionFlush(device) == 0)
        BOOT_LOG("removed %d cluster chains the repair of %s saved", removed, device);
}
