// Flushing the partition mounted at "/tmp/bootmnt" to its device: syncfs writes
// out what was written below the mount point, and the fsync of the partition's
// block device sends the device its cache flush, which sync(2), syncfs(2) and
// umount(2) of a FAT file system do not.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/boot/bootlock.h"
#include "platform/core/unique.h"
#include "platform/fs/fs.h"

namespace {
constexpr const char kModule[] = "boot/boot_flush";
}  // namespace

int VELMBootPartitionFlush(const char *device) {
    UniqueFd mount(open(VELM_BOOT_MOUNT_POINT, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!mount || syncfs(mount.get()) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to write out %s: %m", kModule, __LINE__, VELM_BOOT_MOUNT_POINT);
        return -1;
    }
    if (!VELMPathFlush(device)) {
        syslog(LOG_ERR, "%s(%d): failed to flush %s: %m", kModule, __LINE__, device ? device : "");
        return -1;
    }
    return 0;
}
