// Boot partition access: the boot semaphore, the kernel install count and the
// mounts of the boot and factory partitions at "/tmp/bootmnt".
// Calling order: mount, work below "/tmp/bootmnt", unmount. The lock is not
// re-entrant: a second mount by the same process without an unmount waits for ever.
#pragma once

/// Key of the boot semaphore set shared by every program that locks the boot partitions.
constexpr int VELM_BOOT_SEM_KEY = 0x09335808;
/// The single mount point of the boot and factory partitions.
constexpr const char VELM_BOOT_MOUNT_POINT[] = "/tmp/bootmnt";
/// The boot partition device.
constexpr const char VELM_BOOT_DEVICE[] = "/dev/velmboot2";
/// The factory partition device.
constexpr const char VELM_FACTORY_DEVICE[] = "/dev/velmboot1";
/// The appliance's FAT checker, run on a FAT partition before it is mounted.
constexpr const char VELM_FAT_CHECKER[] = "/sbin/fsck.vfat";
/// The kernel's install count: "1" increments it, "0" decrements it.
constexpr const char VELM_INSTALL_FLAG[] = "/proc/sys/kernel/velm_install_flag";

/// Platform query: whether the unit has boot partitions (always 1 here).
int VELMBootPartitionsExist();

/// Gets or creates (value 1) the boot semaphore and stores its id. 1, or 0 on failure or NULL.
int VELMBootSemGet(int *semId);
/// Gives the boot semaphore back (+1, never above 1). 1, or 0 on failure.
int VELMBootSemRelease();
/// Gives back what this process holds: install count, then semaphore. True when the count is not left raised.
bool VELMBootLockRelease();
/// Mode 1: lock and mount device at "/tmp/bootmnt" (0, or -1 with nothing mounted and the lock given back);
/// under the lock a boot or factory mount left there by a dead holder is unmounted first and the
/// install count it raised is given back, and a device that is not ext2 is checked and repaired
/// with VELM_FAT_CHECKER before its "vfat" mount (a cut inside a FAT write-back leaves it torn). Any other mode: unmount and unlock (always 0).
int VELMBootPartitionAccess(const char *device, int mode);
/// Locks and mounts the boot partition. 0 or -1.
int VELMBootMount();
/// Unmounts "/tmp/bootmnt" and unlocks. Always 0.
int VELMBootUmount();
/// Locks and mounts the factory partition. 0 or -1.
int VELMFactoryMount();
/// Unmounts "/tmp/bootmnt" and unlocks. Always 0.
int VELMFactoryUmount();
/// Puts what was written on the partition mounted at "/tmp/bootmnt" on its device:
/// syncfs of the mount, then fsync of `device` (VELM_BOOT_DEVICE or VELM_FACTORY_DEVICE),
/// which sends the cache flush that sync, syncfs and umount of FAT do not. 0, or -1 (logged).
int VELMBootPartitionFlush(const char *device);

/// A mount of the boot or the factory partition that the holder owns: made by
/// Mount() (or the constructor), unmounted and unlocked by Unmount() or, on
/// every way out, when the guard goes out of scope. Not copyable.
class BootMountGuard {
public:
    enum class Partition { Boot, Factory };
    /// Mounts the partition; mounted() tells whether it worked.
    explicit BootMountGuard(Partition partition) : partition_(partition) { Mount(); }
    ~BootMountGuard() { Unmount(); }
    BootMountGuard(const BootMountGuard &) = delete;
    BootMountGuard &operator=(const BootMountGuard &) = delete;

    /// True while this guard holds the mount.
    bool mounted() const { return mounted_; }
    /// Locks and mounts when not mounted; true when mounted afterwards.
    bool Mount() {
        if (!mounted_) mounted_ = (partition_ == Partition::Boot ? VELMBootMount() : VELMFactoryMount()) == 0;
        return mounted_;
    }
    /// Unmounts and unlocks now; nothing when not mounted.
    void Unmount() {
        if (!mounted_) return;
        mounted_ = false;
        if (partition_ == Partition::Boot)
            VELMBootUmount();
        else
            VELMFactoryUmount();
    }

private:
    Partition partition_;
    bool mounted_ = false;
};
