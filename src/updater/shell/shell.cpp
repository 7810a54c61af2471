#include "updater/shell/shell.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/fs/fs.h"
#include "platform/proc/shellquote.h"
#include "updater/base/paths.h"

namespace {
constexpr const char kModule[] = "updater.c";


}  // namespace

int UPDT_SHELL_RESULT::status() const {
    if (raw == -1 || !WIFEXITED(raw)) return -1;
    return WEXITSTATUS(raw);
}

UPDT_SHELL_RESULT UPDTShellRun(const char *command) {
    if (!command) return {};
    return {system(command)};
}

bool UPDTShellFormatV(char *command, size_t size, const char *fmt, va_list ap) {
    int length = ShellFormatV(command, size, fmt, ap);
    if (length >= 0 && static_cast<size_t>(length) < size) return true;
    // A cut line would run a different command: nothing of it is kept.
    if (size > 0) command[0] = '\0';
    VLOG("command line too long: %s", fmt);
    return false;
}

int UPDTExecute(const char *command) {
    if (!command) return -1;
    int status = UPDTShellRun(command).status();
    if (status == 0) return 0;
    VLOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command, status);
    return -1;
}

int UPDTMountRootPartition(const char *device) {
    if (!device) return -1;
    char command[1024];
    bool built = UPDTShellFormat(command, "/bin/mkdir -p %s > /dev/null 2>&1", UPDT_ROOT_MOUNT);
    errno = 0;
    int status = built ? UPDTShellRun(command).status() : -1;
    if (status != 0 && errno != EEXIST) {
        VLOG("fail to make directory :%s", UPDT_ROOT_MOUNT);
        return status;
    }
    FS_INFO *raw = nullptr;
    int mounted = FSInfoGet(UPDT_ROOT_MOUNT, &raw);
    UniqueHeap<FS_INFO> entry(raw);
    if (mounted == 1 && entry && strcmp(entry.get()->device, device) == 0) {
        VLOG("already mounted. dev=%s, path=%s", device, UPDT_ROOT_MOUNT);
        return 0;
    }
    status = UPDTShellRunFormat(command, "/bin/mount %s %s", device, UPDT_ROOT_MOUNT).status();
    if (status != 0) VLOG("mount root partition failed. devPath=%s, path=%s", device, UPDT_ROOT_MOUNT);
    return status;
}

int UPDTUmountPath(const char *path, bool networkInstall) {
    if (!path) return -1;
    char command[1024];
    if (networkInstall) return UPDTShellRunFormat(command, "/bin/umount -f %s", path).status();
    return UPDTShellRunFormat(command, "/bin/umount -R %s", path).status();
}
