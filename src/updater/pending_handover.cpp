// Placeholder until the root image hand-over is built: every step fails.
// The module that implements it deletes this file.
#include "handover.h"
#include "log.h"

namespace {
constexpr const char kModule[] = "updater.c";
}

bool UPDTBackupForMigration() {
    VLOG("System Migration backup is not available in this build");
    return false;
}

int UPDTHandOverRootImage(const PATCH_VERSION_INFO *, bool) {
    VLOG("root image hand-over is not available in this build");
    return -1;
}

int UPDTWriteImageChecksum(const char *) { return -1; }
void UPDTRemoveUpgradeFiles() {}
