// The gate against the system installed on the disk: the second check of a
// network-install analysis and the disk version check (-d).
#include "contract/paths.h"
#include "platform/core/log.h"
#include "updater/checks/diskcheck.h"
#include "updater/checks/gate.h"
#include "updater/checks/versioninfo.h"
#include "updater/shell/rootmount.h"

namespace {
constexpr const char kModule[] = "updater.c";


}  // namespace

UPDT_EXIT UPDTCheckInstalledSystem(UPDTRootMountGuard &root, const PATCH_VERSION_INFO *patch, const char *patchDir) {
    if (!root.MountSystemPartition()) {
        VLOG("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        return UPDT_EXIT::MountRoot;
    }
    SYSTEM_VERSION_INFO installed = {};
    UPDT_EXIT error = UPDT_EXIT::Success;
    // A disk without a readable installed system passes.
    if (UPDTGetSysVersionInfo(UPDT_ROOT_MOUNT, &installed, &error) != 0) return UPDT_EXIT::Success;
    PATCH_VERSION_INFO read = {};
    if (!patch) {
        if (UPDTGetPatchVersionInfo(patchDir, &read, &error) != 0) return error;
        patch = &read;
    }
    if (UPDTCheckVersion(&installed, patch, true, true, &error) != 0) return error;
    return UPDT_EXIT::Success;
}

UPDT_EXIT UPDTDiskVersionCheck(const char *patchPath) {
    // "/tmpRoot" is unmounted on every way out, also after a failed mount; this mode runs in network install only.
    UPDTRootMountGuard root(true);
    return UPDTCheckInstalledSystem(root, nullptr, patchPath);
}
