#include "platform/boot/bootlock.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/core/unique.h"
#include "platform/fs/fs.h"
#include "platform/fs/fs_mount_table.h"
#include "platform/fs/sharedpath.h"
#include "platform/proc/proc.h"

namespace {
constexpr const char kModule[] = "boot/boot_lock";

// Leftover mounts taken down in one lock: more would not be dead holders' leftovers.
constexpr int kMaxLeftoverMounts = 4;
// Characters of the FAT checker's report that go into the log.
constexpr size_t kMaxRepairReport = 1024;

// This module's messages: "%s(%d): " with module and line, or no prefix at all.
#define BOOT_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, kModule, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define BOOT_LOG_PLAIN(...) syslog(LOG_ERR, __VA_ARGS__)

// What this process holds. A forked child inherits the variables but not the
// semaphore adjustment, so the state counts only in the process that took it.
struct LockState {
    pid_t owner = 0;
    bool semHeld = false;
    int countRaised = 0;  // increments not given back yet
    bool mounted = false;  // this process mounted "/tmp/bootmnt"
} gLock;

LockState &OwnState() {
    pid_t self = getpid();
    if (gLock.owner != self) gLock = LockState{self, false, 0, false};
    return gLock;
}

// Writes one byte to the install count file. Logs and returns false on failure.
bool WriteInstallFlag(char byte) {
    UniqueFd fd(open(VELM_INSTALL_FLAG, O_RDWR | O_CLOEXEC));
    if (!fd) {
        BOOT_LOG("failed to open %s", VELM_INSTALL_FLAG);
        return false;
    }
    if (VLIBCProcWrite(fd.get(), &byte, 1) != 1) {
        if (byte == '1')
            BOOT_LOG("failed to inc refcnt on %s", VELM_INSTALL_FLAG);
        else
            BOOT_LOG("failed to dec refcnt on %s", VELM_INSTALL_FLAG);
        return false;
    }
    return true;
}

// Waits for the semaphore (-1, SEM_UNDO); a signal does not end the wait.
bool WaitSemaphore(int semId) {
    sembuf op{0, -1, SEM_UNDO};
    for (;;) {
        if (semop(semId, &op, 1) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Takes the semaphore and raises the install count. What is taken is recorded in the state.
void TakeLock(LockState &state) {
    int semId = -1;
    if (!VELMBootSemGet(&semId)) {
        BOOT_LOG_PLAIN("VELMBootSemGet fail\n");
        BOOT_LOG_PLAIN("Wait fail");
        return;
    }
    if (!WaitSemaphore(semId)) {
        BOOT_LOG_PLAIN("semop fail semid %d errno %d\n", semId, errno);
        BOOT_LOG_PLAIN("Wait fail");
        return;
    }
    state.semHeld = true;
    if (WriteInstallFlag('1')) {
        ++state.countRaised;
        return;
    }
    // Without the count the lock is not kept: the mount goes on unlocked.
    if (VELMBootSemRelease()) state.semHeld = false;
}

// True when the mount point holds a mount of the boot or factory device.
bool LeftoverMountPresent() {
    UniqueMountTable table = MountTableOpen();
    if (!table) return false;
    mntent entry;
    char buf[4096];
    while (MountTableNext(table.get(), &entry, buf)) {
        if (strcmp(entry.mnt_dir, VELM_BOOT_MOUNT_POINT) != 0) continue;
        if (strcmp(entry.mnt_fsname, VELM_BOOT_DEVICE) == 0 || strcmp(entry.mnt_fsname, VELM_FACTORY_DEVICE) == 0)
            return true;
    }
    return false;
}

// Under the lock nobody else works on the partitions, so a boot or factory mount at the
// mount point was left by a holder that died before its unmount. Its release never ran:
// the mount goes, and so does the install count it raised (the release order is unmount,
// count, semaphore).
void TakeOverLeftoverMounts() {
    for (int left = 0; left < kMaxLeftoverMounts && LeftoverMountPresent(); ++left) {
        if (umount(VELM_BOOT_MOUNT_POINT) != 0) {
            BOOT_LOG("failed to unmount %s left by a dead holder (errno:%d)", VELM_BOOT_MOUNT_POINT, errno);
            return;
        }
        BOOT_LOG("took over %s left mounted by a dead holder", VELM_BOOT_MOUNT_POINT);
        WriteInstallFlag('0');
    }
}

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

// Checks the FAT of device and repairs what a cut inside a write-back left torn (a
// directory entry whose clusters are free, FAT copies that differ): the driver would
// write through it and make it worse. Only for a device that is mounted nowhere. A
// clean file system is only read; a repair is flushed to the device before the mount.
// Whatever the checker says, the mount goes on. True when it repaired something; a
// device that holds no FAT is not checked.
bool RepairFat(const char *device) {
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

// True for "FSCKnnnn.REC" in any case: the name under which the checker saves a cluster
// chain that no file owns.
bool IsSalvagedChain(const char *name) {
    if (strlen(name) != 12 || strncasecmp(name, "FSCK", 4) != 0 || strcasecmp(name + 8, ".REC") != 0) return false;
    for (int i = 4; i < 8; ++i)
        if (!isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// After a repair, on the mounted partition: the chains the checker saved as files at the
// top level are the unfinished writes of the torn files, not data of the partition. They
// would fill the small partition cut after cut: removed, and the removal flushed.
void RemoveSalvagedChains(const char *device) {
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

// Mounts device at the mount point, "ext2" first, then "vfat" unless the device is busy.
// With the lock held a FAT is checked and repaired first.
bool MountDevice(const char *device, bool locked) {
    // Only a directory of root's is mounted on: a link there would carry the mount
    // elsewhere, and what another user left is removed and made again (0755).
    if (VELMSharedPathTake(VELM_BOOT_MOUNT_POINT, VELM_SHARED_KIND::Directory, true) != VELM_SHARED_TAKE::Ours) {
        BOOT_LOG("failed to mkdir.");
        return false;
    }
    if (mount(device, VELM_BOOT_MOUNT_POINT, "ext2", MS_SILENT, nullptr) == 0) return true;
    if (errno == EBUSY) return false;
    bool repaired = locked && RepairFat(device);
    if (mount(device, VELM_BOOT_MOUNT_POINT, "vfat", MS_SILENT, nullptr) == 0) {
        if (repaired) RemoveSalvagedChains(device);
        return true;
    }
    int err = errno;
    if (err != EBUSY) BOOT_LOG("failed to mount boot device %s %s (errno:%d)", device, VELM_BOOT_MOUNT_POINT, err);
    return false;
}
}  // namespace

int VELMBootSemGet(int *semId) {
    if (!semId) return 0;
    int id = semget(VELM_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        if (semctl(id, 0, SETVAL, 1) != 0) {
            // A set left at 0 would lock every program out for ever: remove it.
            ErrnoKeeper keep;
            semctl(id, 0, IPC_RMID);
            return 0;
        }
    } else {
        if (errno != EEXIST) return 0;
        id = semget(VELM_BOOT_SEM_KEY, 1, 0666);
        if (id < 0) return 0;
    }
    *semId = id;
    return 1;
}

int VELMBootSemRelease() {
    int semId = -1;
    if (!VELMBootSemGet(&semId)) {
        BOOT_LOG_PLAIN("VELMBootSemGet fail\n");
        return 0;
    }
    // Raise only from 0: both operations apply atomically, so the value never exceeds 1.
    sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
    int rc;
    do {
        rc = semop(semId, ops, 2);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        BOOT_LOG_PLAIN("semop fail semid %d errno %d\n", semId, errno);
        return 0;
    }
    return 1;
}

bool VELMBootLockRelease() {
    LockState &state = OwnState();
    bool decremented = true;
    // A decrement that could not be written stays recorded and is tried again at the next release.
    while (state.countRaised > 0 && decremented) {
        decremented = WriteInstallFlag('0');
        if (decremented) --state.countRaised;
    }
    if (state.semHeld) {
        if (VELMBootSemRelease())
            state.semHeld = false;
        else
            BOOT_LOG_PLAIN("Signal fail");
    }
    return decremented;
}

int VELMBootPartitionAccess(const char *device, int mode) {
    LockState &state = OwnState();
    if (mode != 1) {
        // Only a mount of this process is taken down: after a failed mount another
        // program may have the partition mounted under its own lock.
        if (state.mounted && umount(VELM_BOOT_MOUNT_POINT) == 0) state.mounted = false;
        VELMBootLockRelease();
        return 0;
    }
    TakeLock(state);
    if (state.semHeld) TakeOverLeftoverMounts();
    if (device && MountDevice(device, state.semHeld)) {
        state.mounted = true;
        return 0;
    }
    VELMBootLockRelease();
    return -1;
}

int VELMBootMount() { return VELMBootPartitionAccess(VELM_BOOT_DEVICE, 1); }
int VELMBootUmount() { return VELMBootPartitionAccess(VELM_BOOT_DEVICE, 0); }
int VELMFactoryMount() { return VELMBootPartitionAccess(VELM_FACTORY_DEVICE, 1); }
int VELMFactoryUmount() { return VELMBootPartitionAccess(VELM_FACTORY_DEVICE, 0); }
