// Placeholder until the flash step is built: it fails as a boot partition that
// cannot be mounted would. The module that implements it deletes this file.
#include "flash.h"
#include "log.h"

namespace {
constexpr const char kModule[] = "updater.c";
}

BOOT_PATCH_ENTRY gBootPatchInfo[VELM_BOOT_PATCH_ROWS];
int gBootPatchCount;

void UPDTBootPatchInfoInit() {
    for (int i = 0; i < VELM_BOOT_PATCH_ROWS; ++i) gBootPatchInfo[i] = gBootPatchTable[i];
    gBootPatchCount = VELM_BOOT_PATCH_ROWS;
}

int UPDTFlashUpdate(bool, bool *cleanup) {
    VLOG("flash step is not available in this build");
    if (cleanup) *cleanup = false;
    return 21;
}

int VELMBootRollback() { return -1; }
int VELMBootBackupPatch(BOOT_PATCH_ENTRY *, int) { return -1; }
int VELMBootInstallPatch(BOOT_PATCH_ENTRY *, int, bool) { return -1; }
int VELMBootRestorePatch(BOOT_PATCH_ENTRY *, int) { return -1; }
