// The flash step of an update run and the rollback of the cleanup route.
#include "updater/boot/bios.h"
#include "updater/boot/boot_images.h"
#include "updater/boot/flash.h"

#include <unistd.h>

#include "contract/exitcodes.h"
#include "platform/boot/bootlock.h"
#include "platform/core/log.h"
#include "platform/fs/fs.h"
#include "updater/base/patchdir.h"
#include "updater/boot/factory.h"
#include "updater/report/status.h"
#include "updater/shell/shell.h"

namespace {
constexpr const char kModule[] = "updater.c";

constexpr const char kBootLoaderScript[] = "uboot_do_upd.sh";
// The name the boot-loader script's messages carry, whatever the C++ function is called.
constexpr const char kBootLoaderStep[] = "VELMRedBootUpdCheckAndApply";
constexpr const char kSpecialUpdateMarker[] = ".update_velmboot1";
constexpr int kInstallAttempts = 5;
constexpr unsigned kRemountPauseSeconds = 5;
constexpr unsigned kNewBiosPauseSeconds = 5;

// Runs the patch's boot-loader script when it has one. Only a shell that cannot be
// started fails (-1); the script's own exit status is its own business. The command
// names the script as it lies in the patch directory, the working directory.
int VELMRedBootUpdCheckAndApply(const char *patchDir) {
    if (!UPDTPatchHolds(patchDir, kBootLoaderScript)) {
        VLOG("%s(%d): Skip bootloader update, no %s exists", kBootLoaderStep, __LINE__, kBootLoaderScript);
        return 0;
    }
    char command[256];
    if (!UPDTShellRunFormat(command, "/bin/sh %s", kBootLoaderScript).ran()) {
        VLOG("%s(%d):Execute %s Error", kBootLoaderStep, __LINE__, command);
        return -1;
    }
    return 0;
}

// The outcome of a failed step: its exit code and whether the cleanup route follows.
UPDT_EXIT Fail(bool *cleanup, UPDT_EXIT code, bool withCleanup) {
    if (cleanup) *cleanup = withCleanup;
    return code;
}

// Install and verification with up to five attempts on the mounted partition;
// the guard's mount is given back on every way out. 0, or the exit code
// (*cleanup set for its route).
UPDT_EXIT InstallAndVerify(const UPDT_RUN_CONTEXT &context, UPDT_BOOT_TABLE &table, BootMountGuard &mount, bool *cleanup) {
    const bool group = context.groupUpdate;
    UPDTSetProgress(UPDT_PHASE::Flash, 40);
    for (int attempt = 0;;) {
        if (VELMBootInstallPatch(context, table.info, table.count) != 0) {
            VLOG("failed to install images");
            if (!group) VELMBootRestorePatch(context, table.info, table.count);
            return Fail(cleanup, UPDT_EXIT::Install, false);
        }
        UPDTSetProgress(UPDT_PHASE::Flash, 60);
        if (context.smallUpdate) break;
        // Unmount and pause so that the verification reads the partition back from the
        // device, and other programs may take the lock meanwhile.
        mount.Unmount();
        sleep(kRemountPauseSeconds);
        if (!mount.Mount()) {
            VLOG("fail to lock boot partition");
            return Fail(cleanup, UPDT_EXIT::Flash, false);
        }
        if (VELMBootVerifyPatch(VELM_BOOT_MOUNT_POINT) == 0) break;
        VLOG("failed to verify images, retry %d", attempt);
        if (group) return Fail(cleanup, UPDT_EXIT::Flash, false);
        if (++attempt >= kInstallAttempts) return Fail(cleanup, UPDT_EXIT::Flash, true);
    }
    UPDTSetProgress(UPDT_PHASE::Flash, 70);
    mount.Unmount();
    UPDTSetProgress(UPDT_PHASE::Flash, 80);
    return UPDT_EXIT::Success;
}

// The boot partition part: mount, patch information, backup, install and verify.
UPDT_EXIT UpdateBootPartition(const UPDT_RUN_CONTEXT &context, UPDT_BOOT_TABLE &table, bool *cleanup) {
    BootMountGuard mount(BootMountGuard::Partition::Boot);
    if (!mount.mounted()) {
        VLOG("fail to lock boot partition");
        return Fail(cleanup, UPDT_EXIT::Flash, false);
    }
    UPDTSetProgress(UPDT_PHASE::Flash, 10);
    if (VELMBootInitPatch(table.info, table.count) != 0) {
        VLOG("fail to initialize patch info");
        return Fail(cleanup, UPDT_EXIT::BootPatchInfo, false);
    }
    UPDTSetProgress(UPDT_PHASE::Flash, 30);
    if (!context.groupUpdate && VELMBootBackupPatch(context, table.info, table.count) != 0) {
        VLOG("failed to backup images");
        return Fail(cleanup, UPDT_EXIT::Backup, false);
    }
    return InstallAndVerify(context, table, mount, cleanup);
}

// The factory partition, the special update of a group update, and the BIOS.
UPDT_EXIT UpdateFactoryAndBios(const UPDT_RUN_CONTEXT &context, bool *cleanup) {
    int stop = 0;
    int factory = VELMFactoryUpdate(context.patchDir, context.groupUpdate, &stop);
    if (stop) return Fail(cleanup, UPDT_EXIT::Flash, false);
    if (factory != 0) {
        VLOG("fail to upgrade factory partition");
        return Fail(cleanup, UPDT_EXIT::Flash, true);
    }
    if (context.groupUpdate && UPDTPatchHolds(context.patchDir, kSpecialUpdateMarker) && !VELMFactorySpecialUpdate()) {
        VLOG("fail to specially upgrade factory partition");
        return Fail(cleanup, UPDT_EXIT::Flash, true);
    }
    UPDT_BIOS_RESULT bios = UPDTBiosUpgrade(context.patchDir);
    if (bios == UPDT_BIOS_RESULT::Failed) {
        VLOG("fail to upgrade BIOS");
        return Fail(cleanup, UPDT_EXIT::Flash, true);
    }
    if (bios == UPDT_BIOS_RESULT::Placed) {
        UPDTSetProgress(UPDT_PHASE::Flash, 90);
        sleep(kNewBiosPauseSeconds);
    }
    return UPDT_EXIT::Success;
}
}  // namespace

UPDT_EXIT UPDTFlashUpdate(const UPDT_RUN_CONTEXT &context, UPDT_BOOT_TABLE &table, bool *cleanup) {
    Fail(cleanup, UPDT_EXIT::Success, false);
    if (VELMRedBootUpdCheckAndApply(context.patchDir) != 0) {
        VLOG("fail to check if the uboot update is needed");
        return Fail(cleanup, UPDT_EXIT::BootPatchInfo, false);
    }
    if (UPDT_EXIT code = UpdateBootPartition(context, table, cleanup); code != UPDT_EXIT::Success) return code;
    if (UPDT_EXIT code = UpdateFactoryAndBios(context, cleanup); code != UPDT_EXIT::Success) return code;
    UPDTSetProgress(UPDT_PHASE::Flash, 100);
    return UPDT_EXIT::Success;
}

UPDT_ROLLBACK VELMBootRollback(const UPDT_RUN_CONTEXT &context, UPDT_BOOT_TABLE &table) {
    BootMountGuard mount(BootMountGuard::Partition::Boot);
    if (!mount.mounted()) {
        VLOG("fail to rollback flash (mount)");
        return UPDT_ROLLBACK::NotMounted;
    }
    if (!UPDTBiosRollback()) VLOG("fail to rollback bios");
    if (VELMBootRestorePatch(context, table.info, table.count) != 0) {
        VLOG("fail to rollback flash (restore)");
        return UPDT_ROLLBACK::RestoreFailed;
    }
    return UPDT_ROLLBACK::Restored;
}
