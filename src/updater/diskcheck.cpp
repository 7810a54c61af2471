#include <cstring>

#include "analysis.h"
#include "gate.h"
#include "hw.h"
#include "log.h"
#include "modes.h"
#include "settings.h"
#include "shell.h"
#include "unique.h"
#include "versioninfo.h"

namespace {
constexpr const char kModule[] = "updater.c";

constexpr const char kRootMount[] = "/tmpRoot";

// Gate of the patch in gVolume against the system on the mounted disk.
int CheckMountedSystem() {
    SYSTEM_VERSION_INFO installed = {};
    int error = 0;
    // A disk without a readable installed system passes.
    if (UPDTGetSysVersionInfo(kRootMount, &installed, &error) != 0) return 0;
    PATCH_VERSION_INFO patch = {};
    if (UPDTGetPatchVersionInfo(UPDTSettings().gVolume, &patch, &error) != 0) return error;
    if (UPDTCheckVersion(&installed, &patch, true, true, &error) != 0) return error;
    return 0;
}

}  // namespace

int UPDTDiskVersionCheck() {
    // "/tmpRoot" is unmounted on every way out, also after a failed mount.
    ScopeExit unmount([] { UPDTUmountPath(kRootMount); });
    char device[32] = {};
    if (VELMDiskSysDevicePathGet(device, sizeof device) != 0 || UPDTMountRootPartition(device) != 0) {
        VLOG("fail to mount root partition at %s", kRootMount);
        return UPDT_ERR_MOUNT_ROOT;
    }
    return CheckMountedSystem();
}
