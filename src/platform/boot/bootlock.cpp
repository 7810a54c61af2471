// The boot lock and the mounts under it: the lock is the boot semaphore and the
// kernel's install count raised with it; under the lock a partition is mounted at
// "/tmp/bootmnt", after leftovers of dead holders are taken down.
#include "platform/boot/bootlock.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/boot/bootlock_internal.h"
#include "platform/core/unique.h"
#include "platform/fs/fs_mount_table.h"
#include "platform/fs/sharedpath.h"
#include "platform/proc/proc.h"

namespace {
constexpr const char kModule[] = "boot/boot_lock";

// Leftover mounts taken down in one lock: more would not be dead holders' leftovers.
constexpr int kMaxLeftoverMounts = 4;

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

// Takes the semaphore and raises the install count. What is taken is recorded in the state.
void TakeLock(LockState &state) {
    if (!BootSemTake()) return;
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
    bool repaired = locked && BootFatRepair(device);
    if (mount(device, VELM_BOOT_MOUNT_POINT, "vfat", MS_SILENT, nullptr) == 0) {
        if (repaired) BootFatRemoveSalvagedChains(device);
        return true;
    }
    int err = errno;
    if (err != EBUSY) BOOT_LOG("failed to mount boot device %s %s (errno:%d)", device, VELM_BOOT_MOUNT_POINT, err);
    return false;
}
}  // namespace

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
