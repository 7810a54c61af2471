#include "updater/boot/bootfile.h"

#include <sys/stat.h>


#include "platform/boot/bootlock.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/pathjoin.h"
#include "updater/shell/shell.h"

namespace {
constexpr const char kModule[] = "updater.c";

constexpr size_t kPathSize = 4096;
// A quoted path takes at most four bytes per byte (a quote becomes '\'') plus its two quotes.
constexpr size_t kCommandSize = 4 * kPathSize + 32;

// Removes path with "/bin/rm -f" through the shell; the path is one quoted word. A failed
// removal is logged; a line that cannot be built is refused (and logged) by the formatter.
UPDT_SHELL_RESULT RemovePath(const char *path) {
    char command[kCommandSize];
    if (!UPDTShellFormat(command, "/bin/rm -f %s", path)) return {};
    UPDT_SHELL_RESULT removed = UPDTShellRun(command);
    if (!removed.ok()) VLOG("Failed to remove file:%s, Err[%d]", path, removed.status());
    return removed;
}
}  // namespace

int UPDTRemoveBootFile(const char *name) {
    BootMountGuard mount(BootMountGuard::Partition::Boot);
    if (!mount.mounted()) {
        VLOG("Failed to mount boot partition");
        return -1;
    }
    int result = 0;
    char path[kPathSize];
    struct stat st;
    // A path that does not fit names nothing on the partition: nothing to remove.
    if (PathJoin(path, VELM_BOOT_MOUNT_POINT, name) && lstat(path, &st) == 0) {
        // The removal's status word, as the interface gives it (-1 when the shell did not run).
        UPDT_SHELL_RESULT removed = RemovePath(path);
        result = removed.ok() ? 0 : removed.statusWord();
    }
    return result;
}
