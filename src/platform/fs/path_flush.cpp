// Flushing to the device: fsync of a file, a directory or a block device. On
// the appliance's kernel sync(2), syncfs(2) and umount(2) of a FAT file system
// send the device no cache flush; an fsync does.
#include <fcntl.h>
#include <unistd.h>

#include "platform/core/unique.h"
#include "platform/fs/fs.h"

bool VELMPathFlush(const char *path) {
    if (!path) return false;
    UniqueFd fd(open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0;
}
