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
// started fails (false, logged); the script's own exit status is its own business. The
// command names the script as it lies in the patch directory, the working directory.
bool VELMRedBootUpdCheckAndApply(const char *patchDir) {
    if (!UPDTPatchHolds(patchDir, kBootLoaderScript)) {
        VLOG("%s(%d): Skip bootloader update, no %s exists", kBootLoaderStep, __LINE__, kBootLoaderScript);
        return true;
    }
    char command[256];
    if (!UPDTShellRunFormat(command, "/bin/sh %s", kBootLoaderScript).ran()) {
        VLOG("%s(%d):Execute %s Error", kBootLoaderStep, __LINE__, command);
        return false;
    }
    return true;
}

// The outcomes of a failed step: its exit code by the plain or by the cleanup route.
constexpr UPDT_FLASH_OUTCOME Plain(UPDT_EXIT code) { return {UPDT_FLASH_ROUTE::Plain, code}; }
constexpr UPDT_FLASH_OUTCOME Cleanup(UPDT_EXIT code) { return {UPDT_FLASH_ROUTE::Cleanup, code}; }
constexpr UPDT_FLASH_OUTCOME kGoOn{};

// Install and verification with up to five attempts on the mounted partition;
// the guard's mount is given back on every way out.
UPDT_FLASH_OUTCOME InstallAndVerify(const UPDT_RUN_CONTEXT &context, UPDT_BOOT_TABLE &table, BootMountGuard &mount) {
    const bool group = context.groupUpdate;
    UPDTSetProgress(UPDT_PHASE::Flash, 40);
    for (int attempt = 0;;) {
        if (VELMBootInstallPatch(context, table.info, table.count) != 0) {
            VLOG("failed to install images");
            if (!group) VELMBootRestorePatch(context, table.info, table.count);
            return Plain(UPDT_EXIT::Install);
        }
        UPDTSetProgress(UPDT_PHASE::Flash, 60);
        if (context.smallUpdate) break;
        // Unmount and pause so that the verification reads the partition back from the
        // device, and other programs may take the lock meanwhile.
        mount.Unmount();
        sleep(kRemountPauseSeconds);
        if (!mount.Mount()) {
            VLOG("fail to lock boot partition");
            return Plain(UPDT_EXIT::Flash);
        }
        if (VELMBootVerifyPatch(VELM_BOOT_MOUNT_POINT) == 0) break;
        VLOG("failed to verify images, retry %d", attempt);
        if (group) return Plain(UPDT_EXIT::Flash);
        if (++attempt >= kInstallAttempts) return Cleanup(UPDT_EXIT::Flash);
    }
    UPDTSetProgress(UPDT_PHASE::Flash, 70);
    mount.Unmount();
    UPDTSetProgress(UPDT_PHASE::Flash, 80);
    return kGoOn;
}

// The boot partition part: mount, patch information, backup, install and verify.
UPDT_FLASH_OUTCOME UpdateBootPartition(const UPDT_RUN_CONTEXT &context, UPDT_BOOT_TABLE &table) {
    BootMountGuard mount(BootMountGuard::Partition::Boot);
    if (!mount.mounted()) {
        VLOG("fail to lock boot partition");
        return Plain(UPDT_EXIT::Flash);
    }
    UPDTSetProgress(UPDT_PHASE::Flash, 10);
    if (VELMBootInitPatch(table.info, table.count) != 0) {
        VLOG("fail to initialize patch info");
        return Plain(UPDT_EXIT::BootPatchInfo);
    }
    UPDTSetProgress(UPDT_PHASE::Flash, 30);
    if (!context.groupUpdate && VELMBootBackupPatch(context, table.info, table.count) != 0) {
        VLOG("failed to backup images");
        return Plain(UPDT_EXIT::Backup);
    }
    return InstallAndVerify(context, table, mount);
}

// The factory partition, the special update of a group update, and the BIOS.
UPDT_FLASH_OUTCOME UpdateFactoryAndBios(const UPDT_RUN_CONTEXT &context) {
    const UPDT_FACTORY_OUTCOME factory = UPDTFactoryUpdateRun(context.patchDir, context.groupUpdate);
    if (factory == UPDT_FACTORY_OUTCOME::GroupStopped) return Plain(UPDT_EXIT::Flash);
    if (factory != UPDT_FACTORY_OUTCOME::Updated) {
        VLOG("fail to upgrade factory partition");
        return Cleanup(UPDT_EXIT::Flash);
    }
    if (context.groupUpdate && UPDTPatchHolds(context.patchDir, kSpecialUpdateMarker) && !VELMFactorySpecialUpdate()) {
        VLOG("fail to specially upgrade factory partition");
        return Cleanup(UPDT_EXIT::Flash);
    }
    UPDT_BIOS_RESULT bios = UPDTBiosUpgrade(context.patchDir);
    if (bios == UPDT_BIOS_RESULT::Failed) {
        VLOG("fail to upgrade BIOS");
        return Cleanup(UPDT_EXIT::Flash);
    }
    if (bios == UPDT_BIOS_RESULT::Placed) {
        UPDTSetProgress(UPDT_PHASE::Flash, 90);
        sleep(kNewBiosPauseSeconds);
    }
    return kGoOn;
}
}  // namespace

UPDT_FLASH_OUTCOME UPDTFlashUpdate(const UPDT_RUN_CONTEXT &context, UPDT_BOOT_TABLE &table) {
    if (!VELMRedBootUpdCheckAndApply(context.patchDir)) {
        VLOG("fail to check if the uboot update is needed");
        return Plain(UPDT_EXIT::BootPatchInfo);
    }
    if (UPDT_FLASH_OUTCOME boot = UpdateBootPartition(context, table); boot.route != UPDT_FLASH_ROUTE::GoOn) return boot;
    if (UPDT_FLASH_OUTCOME rest = UpdateFactoryAndBios(context); rest.route != UPDT_FLASH_ROUTE::GoOn) return rest;
    UPDTSetProgress(UPDT_PHASE::Flash, 100);
    return kGoOn;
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
