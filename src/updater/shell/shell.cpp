#include "updater/shell/shell.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/fs/fs.h"
#include "platform/proc/shellquote.h"
#include "updater/entry/settings.h"

namespace {
constexpr const char kModule[] = "updater.c";

constexpr const char kRootMount[] = "/tmpRoot";

// The exit status of a system() result; -1 when the shell could not run or the command died by a signal.
int ExitStatus(int raw) {
    if (raw == -1 || !WIFEXITED(raw)) return -1;
    return WEXITSTATUS(raw);
}

// Runs the command line through the shell and returns its exit status (-1 as above).
int RunShell(const char *command) { return ExitStatus(system(command)); }

}  // namespace

int UPDTExecute(const char *command) {
    if (!command) return -1;
    int status = RunShell(command);
    if (status == 0) return 0;
    VLOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command, status);
    return -1;
}

int UPDTMountRootPartition(const char *device) {
    if (!device) return -1;
    char command[1024];
    ShellFormat(command, sizeof command, "/bin/mkdir -p %s > /dev/null 2>&1", kRootMount);
    errno = 0;
    int status = RunShell(command);
    if (status != 0 && errno != EEXIST) {
        VLOG("fail to make directory :%s", kRootMount);
        return status;
    }
    FS_INFO *raw = nullptr;
    int mounted = FSInfoGet(kRootMount, &raw);
    UniqueHeap<FS_INFO> entry(raw);
    if (mounted == 1 && entry && strcmp(entry.get()->device, device) == 0) {
        VLOG("already mounted. dev=%s, path=%s", device, kRootMount);
        return 0;
    }
    ShellFormat(command, sizeof command, "/bin/mount %s %s", device, kRootMount);
    status = RunShell(command);
    if (status != 0) VLOG("mount root partition failed. devPath=%s, path=%s", device, kRootMount);
    return status;
}

int UPDTUmountPath(const char *path) {
    if (!path) return -1;
    char command[1024];
    if (UPDTSettings().gNetworkInstall)
        ShellFormat(command, sizeof command, "/bin/umount -f %s", path);
    else
        ShellFormat(command, sizeof command, "/bin/umount -R %s", path);
    return RunShell(command);
}
