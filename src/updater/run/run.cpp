// The update run: analysis, flash step, post-action and the end of a
// successful run, each failing step ending the run with its exit code.
#include "updater/run/run.h"

#include "contract/exitcodes.h"
#include "contract/paths.h"
#include "platform/core/log.h"
#include "platform/hw/hw.h"
#include "updater/base/patchdir.h"
#include "updater/boot/boot_images.h"
#include "updater/boot/bootbackup.h"
#include "updater/boot/bootfile.h"
#include "updater/boot/flash.h"
#include "updater/checks/analysis.h"
#include "updater/checks/identity.h"
#include "updater/checks/versioninfo.h"
#include "updater/report/status.h"
#include "updater/run/run_end.h"
#include "updater/run/runlock.h"
#include "updater/upkeep/handover.h"
#include "updater/upkeep/maintenance.h"
#include "updater/upkeep/migration_backup.h"

namespace {
constexpr const char kModule[] = "updater.c";

class UpdateRun {
public:
    explicit UpdateRun(const UPDT_RUN_CONTEXT &context) : context_(context) {}

    UPDT_EXIT Run() {
        if (UPDT_EXIT code = EnterPatchDir(); Failed(code)) return code;
        // Check the patch against this system.
        if (UPDT_EXIT code = CheckPatch(); Failed(code)) return Fail(code, UPDT_PHASE::Analysis);
        // The flash step, unless the patch asks to skip it.
        if (UPDTPatchHolds(context_.patchDir, UPDT_NO_FLASH_MARKER)) {
            VLOG("==== Skip flash update ====");
            state_.flashSkipped = true;
        } else if (UPDT_EXIT code = Flash(); Failed(code)) {
            return code;
        }
        // The System Migration backup and the hand-over of the root image.
        if (UPDT_EXIT code = PostAction(); Failed(code)) return code;
        // The end of a successful run.
        return Finish();
    }

private:
    static bool Failed(UPDT_EXIT code) { return code != UPDT_EXIT::Success; }

    UPDT_EXIT Fail(UPDT_EXIT code, UPDT_PHASE status, UPDT_FAIL_ROUTE route = UPDT_FAIL_ROUTE::Plain) {
        state_.exitCode = code;
        state_.status = status;
        return UPDTRunFailed(context_, state_, route);
    }

    // Saves the working directory (the one the run returns to) and enters the
    // patch directory; Success, or the exit code of the run it has ended.
    UPDT_EXIT EnterPatchDir() {
        if (!state_.savedDir.Save()) return Fail(UPDT_EXIT::OpenCwd, UPDT_PHASE::Analysis);
        if (!UPDTPatchDirEnter(context_.patchDir)) return Fail(UPDT_EXIT::Chdir, UPDT_PHASE::Analysis);
        return UPDT_EXIT::Success;
    }

    // The analysis, the identity check of a small update, or nothing in a group update.
    UPDT_EXIT CheckPatch() {
        if (context_.smallUpdate) {
            return UPDTSmallUpdateIdentityCheck(context_.patchDir) ? UPDT_EXIT::Success : UPDT_EXIT::UniqueMismatch;
        }
        if (context_.groupUpdate) return UPDT_EXIT::Success;
        UPDT_EXIT code = UPDTAnalyze(context_.patchDir, context_.networkInstall, &patch_);
        // The meaning of the code: errno is whatever the analysis's last call left.
        if (Failed(code))
            VLOG("fail to analyze, error = %d, %s", UPDTExitCode(code),
                 UPDTExitCodeMeaning(UPDTExitCode(code), UPDTPhaseLetter(UPDT_PHASE::Analysis)));
        return code;
    }

    UPDT_EXIT Flash() {
        VLOG("==== Start flash update ====");
        VLOG("This is X86 platform");
        if (context_.bootPartitions) {
            // Leftover network-tool archives would fill the boot partition.
            if (UPDTRemoveBootFile("i211Tools.tgz") < 0 || UPDTRemoveBootFile("i211-tools.txz") < 0) {
                return Fail(UPDT_EXIT::Flash, UPDT_PHASE::Analysis);
            }
            UPDTBootPatchInfoInit(&state_.bootTable);
            VLOG("The VelmBoot partitions exist.");
        }
        // Saved and entered again: from here on the run comes back to the patch directory at its end.
        if (UPDT_EXIT code = EnterPatchDir(); Failed(code)) return code;

        UPDTSetProgress(UPDT_PHASE::Analysis, 10);
        UPDTSetProgress(UPDT_PHASE::Flash, 0);
        const UPDT_FLASH_OUTCOME flash = UPDTFlashUpdate(context_, state_.bootTable);
        if (flash.route != UPDT_FLASH_ROUTE::GoOn) {
            return Fail(flash.code, UPDT_PHASE::Flash,
                        flash.route == UPDT_FLASH_ROUTE::Cleanup ? UPDT_FAIL_ROUTE::Cleanup : UPDT_FAIL_ROUTE::Plain);
        }
        VLOG("==== Finish flash update ====");
        return UPDT_EXIT::Success;
    }

    // The System Migration backup and the root-image hand-over; neither for a small or group update.
    UPDT_EXIT PostAction() {
        UPDTSetProgress(UPDT_PHASE::PostAction, 0);
        if (!context_.smallUpdate && !context_.groupUpdate) {
            if (!VELMConfIsUsbhaven() && !UPDTBackupForMigration(context_) &&
                VELMConfSupportDualHead() == 1) {
                VLOG("Failed to backup image");
                return Fail(UPDT_EXIT::MigrationBackup, UPDT_PHASE::PostAction, UPDT_FAIL_ROUTE::Cleanup);
            }
            if (!UPDTHandOverRootImage(context_, &patch_)) {
                UPDTRemoveUpgradeFiles(context_.volume);
                VLOG("Fail to move/extract hda1 and packages!!");
                return Fail(UPDT_EXIT::HandOver, UPDT_PHASE::PostAction, UPDT_FAIL_ROUTE::Cleanup);
            }
        }
        UPDTSetProgress(UPDT_PHASE::PostAction, 100);
        VLOG("==== Finish updater post-action ====");
        return UPDT_EXIT::Success;
    }

    UPDT_EXIT Finish() {
        UPDTDumpDatabase();
        state_.status = context_.finish;
        UPDTSetProgress(context_.finish, 0);
        VLOG("Congratulations!! The update has been completed!!");
        UPDTLog("Congratulations!! The update has been completed!!");
        UPDTRemoveBootBackup(context_.volume);
        if (!state_.savedDir.Restore()) {
            state_.exitCode = UPDT_EXIT::RestoreDir;
            return UPDTRunFailed(context_, state_, UPDT_FAIL_ROUTE::Plain);
        }
        UPDTSetProgress(context_.finish, 0);
        return UPDT_EXIT::Success;
    }

    const UPDT_RUN_CONTEXT &context_;
    UPDT_RUN_STATE state_;
    PATCH_VERSION_INFO patch_ = {};
};
}  // namespace

UPDT_EXIT UPDTUpdateRun(const UPDT_RUN_CONTEXT &context) {
    // From its start to its end, the run is the only one on the appliance.
    UPDTRunLock lock;
    return UpdateRun(context).Run();
}
