// The flash step of an update run and the rollback of the cleanup route.
#include "flash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "bootlock.h"
#include "exitcodes.h"
#include "factory.h"
#include "log.h"
#include "modes.h"
#include "settings.h"
#include "shellquote.h"
#include "status.h"

namespace {
constexpr const char kModule[] = "updater.c";

constexpr const char kBootLoaderScript[] = "uboot_do_upd.sh";
constexpr const char kSpecialUpdateMarker[] = ".update_velmboot1";
constexpr int kInstallAttempts = 5;
constexpr unsigned kRemountPauseSeconds = 5;
constexpr unsigned kNewBiosPauseSeconds = 5;

bool Exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Runs the patch's boot-loader script when it has one. Only a shell that cannot be
// started fails (-1); the script's own exit status is its own business.
int VELMRedBootUpdCheckAndApply() {
    if (!Exists(kBootLoaderScript)) {
        VLOG("%s(%d): Skip bootloader update, no %s exists", __func__, __LINE__, kBootLoaderScript);
        return 0;
    }
    char command[256];
    ShellFormat(command, sizeof command, "/bin/sh %s", kBootLoaderScript);
    if (system(command) < 0) {
        VLOG("%s(%d):Execute %s Error", __func__, __LINE__, command);
        return -1;
    }
    return 0;
}

// The outcome of a failed step: its exit code and whether the cleanup route follows.
int Fail(bool *cleanup, int code, bool withCleanup) {
    if (cleanup) *cleanup = withCleanup;
    return code;
}

// Install and verification with up to five attempts; the partition is mounted on
// entry and unmounted on return. 0, or the exit code (*cleanup set for its route).
int InstallAndVerify(bool smallUpdate, bool *cleanup) {
    const bool group = UPDTSettings().gGroupUpdate;
    UPDTSetProgress('P', 40);
    for (int attempt = 0;;) {
        if (VELMBootInstallPatch(gBootPatchInfo, gBootPatchCount, smallUpdate) != 0) {
            VLOG("failed to install images");
            if (!group) VELMBootRestorePatch(gBootPatchInfo, gBootPatchCount);
            VELMBootUmount();
            return Fail(cleanup, UPDT_ERR_INSTALL, false);
        }
        UPDTSetProgress('P', 60);
        if (smallUpdate) break;
        // Unmount and pause so that the verification reads the partition back from the
        // device, and other programs may take the lock meanwhile.
        VELMBootUmount();
        sleep(kRemountPauseSeconds);
        if (VELMBootMount() != 0) {
            VLOG("fail to lock boot partition");
            return Fail(cleanup, UPDT_ERR_FLASH, false);
        }
        if (VELMBootVerifyPatch(VELM_BOOT_MOUNT_POINT) == 0) break;
        VLOG("failed to verify images, retry %d", attempt);
        if (group) {
            VELMBootUmount();
            return Fail(cleanup, UPDT_ERR_FLASH, false);
        }
        if (++attempt >= kInstallAttempts) {
            VELMBootUmount();
            return Fail(cleanup, UPDT_ERR_FLASH, true);
        }
    }
    UPDTSetProgress('P', 70);
    VELMBootUmount();
    UPDTSetProgress('P', 80);
    return 0;
}

// The boot partition part: mount, patch information, backup, install and verify.
int UpdateBootPartition(bool smallUpdate, bool *cleanup) {
    if (VELMBootMount() != 0) {
        VLOG("fail to lock boot partition");
        return Fail(cleanup, UPDT_ERR_FLASH, false);
    }
    UPDTSetProgress('P', 10);
    if (VELMBootInitPatch(gBootPatchInfo, gBootPatchCount) != 0) {
        VLOG("fail to initialize patch info");
        VELMBootUmount();
        return Fail(cleanup, UPDT_ERR_BOOT_PATCH_INFO, false);
    }
    UPDTSetProgress('P', 30);
    if (!UPDTSettings().gGroupUpdate && VELMBootBackupPatch(gBootPatchInfo, gBootPatchCount) != 0) {
        VLOG("failed to backup images");
        VELMBootUmount();
        return Fail(cleanup, UPDT_ERR_BACKUP, false);
    }
    return InstallAndVerify(smallUpdate, cleanup);
}

// The factory partition, the special update of a group update, and the BIOS.
int UpdateFactoryAndBios(bool *cleanup) {
    int stop = 0;
    int factory = VELMFactoryUpdate(&stop);
    if (stop) return Fail(cleanup, UPDT_ERR_FLASH, false);
    if (factory != 0) {
        VLOG("fail to upgrade factory partition");
        return Fail(cleanup, UPDT_ERR_FLASH, true);
    }
    if (UPDTSettings().gGroupUpdate && Exists(kSpecialUpdateMarker) && !VELMFactorySpecialUpdate()) {
        VLOG("fail to specially upgrade factory partition");
        return Fail(cleanup, UPDT_ERR_FLASH, true);
    }
    int bios = UPDTBiosUpgrade();
    if (bios == -1) {
        VLOG("fail to upgrade BIOS");
        return Fail(cleanup, UPDT_ERR_FLASH, true);
    }
    if (bios == 1) {
        UPDTSetProgress('P', 90);
        sleep(kNewBiosPauseSeconds);
    }
    return 0;
}
}  // namespace

int UPDTFlashUpdate(bool smallUpdate, bool *cleanup) {
    Fail(cleanup, 0, false);
    if (VELMRedBootUpdCheckAndApply() != 0) {
        VLOG("fail to check if the uboot update is needed");
        return Fail(cleanup, UPDT_ERR_BOOT_PATCH_INFO, false);
    }
    if (int code = UpdateBootPartition(smallUpdate, cleanup); code != 0) return code;
    if (int code = UpdateFactoryAndBios(cleanup); code != 0) return code;
    UPDTSetProgress('P', 100);
    return 0;
}

int VELMBootRollback() {
    if (VELMBootMount() != 0) {
        VLOG("fail to rollback flash (mount)");
        return -1;
    }
    if (UPDTBiosRollback() == 0) VLOG("fail to rollback bios");
    int result = 0;
    if (VELMBootRestorePatch(gBootPatchInfo, gBootPatchCount) != 0) {
        VLOG("fail to rollback flash (restore)");
        result = 1;
    }
    VELMBootUmount();
    return result;
}
