// The group update's copy of ramdisk, kernel and boot loader configuration
// onto the factory partition, flushed to the device, with up to five attempts.
#include <syslog.h>

#include "platform/boot/bootlock.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/proc/proc.h"
#include "updater/boot/factory.h"

namespace {
constexpr const char kModule[] = "updater.c";

constexpr int kAttempts = 5;

// One file of the patch directory and where it goes below the mount point.
struct SpecialCopy {
    const char *source;
    const char *dir;  // "" for the top level, else ends with '/'
};

constexpr SpecialCopy kSpecialCopies[] = {
    {"rd.gz", ""},
    {"zImage", ""},
    {"grub.conf", "EFI/boot/"},
};

// Copies every file in order with "/bin/cp -af" (no shell), named relative to the working
// directory, the patch directory; false after logging the first failure.
bool CopySpecialFiles() {
    for (const SpecialCopy &copy : kSpecialCopies) {
        char target[128];
        FormatInto(target, "%s/%s%s", VELM_BOOT_MOUNT_POINT, copy.dir, copy.source);
        if (VLIBCExecl("/bin/cp", VLIBC_FORK_FLAGS_AB, "-af", copy.source, target, nullptr) != 0) {
            VLOG("Failed to update %s on velmboot1", copy.source);
            return false;
        }
    }
    return true;
}

bool SpecialUpdateOnce() {
    BootMountGuard mount(BootMountGuard::Partition::Factory);
    if (!mount.mounted()) {
        VLOG("Failed to mount factory partition");
        return false;
    }
    return CopySpecialFiles() && VELMBootPartitionFlush(VELM_FACTORY_DEVICE) == 0;
}
}  // namespace

bool VELMFactorySpecialUpdate() {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (SpecialUpdateOnce()) return true;
        syslog(LOG_INFO, "%s:%d failed to specially update factory partition, retry %d", kModule, __LINE__, attempt);
    }
    return false;
}
