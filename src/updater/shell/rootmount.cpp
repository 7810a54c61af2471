// The installed system partition at "/tmpRoot": mounted and unmounted through
// the shell, and owned for a scope by UPDTRootMountGuard.
#include "updater/shell/rootmount.h"

#include <cstring>

#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/fs/fs.h"
#include "platform/hw/hw.h"
#include "updater/shell/shell.h"

namespace {
constexpr const char kModule[] = "updater.c";
}  // namespace

int UPDTMountRootPartition(const char *device) {
    if (!device) return -1;
    char command[1024];
    bool built = UPDTShellFormat(command, "/bin/mkdir -p %s > /dev/null 2>&1", UPDT_ROOT_MOUNT);
    // "mkdir -p" succeeds on a folder that is there: its status alone tells (errno is the
    // parent's, never the child's).
    int status = built ? UPDTShellRun(command).status() : -1;
    if (status != 0) {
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

UPDTRootMountGuard::~UPDTRootMountGuard() { UPDTUmountPath(UPDT_ROOT_MOUNT, networkInstall_); }

bool UPDTRootMountGuard::MountSystemPartition() {
    char device[32] = {};
    return VELMDiskSysDevicePathGet(device, sizeof device) == 0 && UPDTMountRootPartition(device) == 0;
}
