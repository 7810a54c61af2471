// The update run: analysis, flash step, post-action and the end of a
// successful run, each failing step ending the run with its exit code.
#include "updater/run/run.h"

#include <cerrno>
#include <cstring>

#include "platform/boot/bootlock.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/fs/fs.h"
#include "platform/hw/hw.h"
#include "updater/base/paths.h"
#include "updater/boot/boot_images.h"
#include "updater/boot/bootfile.h"
#include "updater/boot/flash.h"
#include "updater/checks/analysis.h"
#include "updater/checks/versioninfo.h"
#include "updater/base/exitcodes.h"
#include "updater/report/status.h"
#include "updater/run/run_end.h"
#include "updater/run/run_identity.h"
#include "updater/upkeep/handover.h"
#include "updater/upkeep/maintenance.h"

namespace {
constexpr const char kModule[] = "updater.c";

bool PatchHolds(const UPDT_RUN_CONTEXT &context, const char *name) {
    char path[1024] = {};
    FormatInto(path, "%s/%s", context.patchDir, name);
    return VELMPathExists(path);
}

class UpdateRun {
public:
    explicit UpdateRun(const UPDT_RUN_CONTEXT &context) : context_(context) {}

    int Run() {
        if (int code = EnterPatchDir()) return code;
        // Check the patch against this system.
        if (int code = CheckPatch()) return Fail(code, UPDT_PHASE::Analysis);
        // The flash step, unless the patch asks to skip it.
        if (PatchHolds(context_, UPDT_NO_FLASH_MARKER)) {
            VLOG("==== Skip flash update ====");
            state_.flashSkipped = true;
        } else if (int code = Flash()) {
            return code;
        }
        // The System Migration backup and the hand-over of the root image.
        if (int code = PostAction()) return code;
        // The end of a successful run.
        return Finish();
    }

private:
    int Fail(int code, UPDT_PHASE status, UPDT_FAIL_ROUTE route = UPDT_FAIL_ROUTE::Plain) {
        state_.exitCode = code;
        state_.status = status;
        return UPDTRunFailed(context_, state_, route);
    }

    // Saves the working directory (the one the run returns to) and enters the
    // patch directory; 0, or the exit code of the run it has ended.
    int EnterPatchDir() {
        if (!state_.savedDir.Save()) return Fail(UPDT_ERR_OPEN_CWD, UPDT_PHASE::Analysis);
        if (!UPDTPatchDirEnter(context_.patchDir)) return Fail(UPDT_ERR_CHDIR, UPDT_PHASE::Analysis);
        return 0;
    }

    // The analysis, the identity check of a small update, or nothing in a group update.
    int CheckPatch() {
        if (context_.smallUpdate) {
            return UPDTSmallUpdateIdentityCheck(context_.patchDir) ? 0 : UPDT_ERR_UNIQUE_MISMATCH;
        }
        if (context_.groupUpdate) return 0;
        int code = UPDTAnalyze(context_.patchDir, context_.networkInstall, &patch_);
        if (code != 0) VLOG("fail to analyze, error = %d, %s", code, strerror(errno));
        return code;
    }

    int Flash() {
        VLOG("==== Start flash update ====");
        VLOG("This is X86 platform");
        if (VELMBootPartitionsExist()) {
            // Leftover network-tool archives would fill the boot partition.
            if (UPDTRemoveBootFile("i211Tools.tgz") < 0 || UPDTRemoveBootFile("i211-tools.txz") < 0) {
                return Fail(UPDT_ERR_FLASH, UPDT_PHASE::Analysis);
            }
            UPDTBootPatchInfoInit(&state_.bootTable);
            VLOG("The VelmBoot partitions exist.");
        }
        // Saved and entered again: from here on the run comes back to the patch directory at its end.
        if (int code = EnterPatchDir()) return code;

        UPDTSetProgress(UPDT_PHASE::Analysis, 10);
        UPDTSetProgress(UPDT_PHASE::Flash, 0);
        bool cleanup = false;
        if (int code = UPDTFlashUpdate(context_, state_.bootTable, &cleanup)) {
            return Fail(code, UPDT_PHASE::Flash, cleanup ? UPDT_FAIL_ROUTE::Cleanup : UPDT_FAIL_ROUTE::Plain);
        }
        VLOG("==== Finish flash update ====");
        return 0;
    }

    // The System Migration backup and the root-image hand-over; neither for a small or group update.
    int PostAction() {
        UPDTSetProgress(UPDT_PHASE::PostAction, 0);
        if (!context_.smallUpdate && !context_.groupUpdate) {
            if (!VELMConfIsUsbhaven() && !UPDTBackupForMigration(context_.networkInstall) &&
                VELMConfSupportDualHead() == 1) {
                VLOG("Failed to backup image");
                return Fail(UPDT_ERR_MIGRATION_BACKUP, UPDT_PHASE::PostAction, UPDT_FAIL_ROUTE::Cleanup);
            }
            if (UPDTHandOverRootImage(context_, &patch_) != 0) {
                UPDTRemoveUpgradeFiles(context_.volume);
                VLOG("Fail to move/extract hda1 and packages!!");
                return Fail(UPDT_ERR_HAND_OVER, UPDT_PHASE::PostAction, UPDT_FAIL_ROUTE::Cleanup);
            }
        }
        UPDTSetProgress(UPDT_PHASE::PostAction, 100);
        VLOG("==== Finish updater post-action ====");
        return 0;
    }

    int Finish() {
        UPDTDumpDatabase();
        state_.status = context_.finish;
        UPDTSetProgress(context_.finish, 0);
        VLOG("Congratulations!! The update has been completed!!");
        UPDTLog("Congratulations!! The update has been completed!!");
        UPDTRemoveBootBackup(context_.volume);
        if (!state_.savedDir.Restore()) {
            state_.exitCode = UPDT_ERR_RESTORE_DIR;
            return UPDTRunFailed(context_, state_, UPDT_FAIL_ROUTE::Plain);
        }
        UPDTSetProgress(context_.finish, 0);
        return 0;
    }

    const UPDT_RUN_CONTEXT &context_;
    UPDT_RUN_STATE state_;
    PATCH_VERSION_INFO patch_ = {};
};
}  // namespace

int UPDTUpdateRun(const UPDT_RUN_CONTEXT &context) { return UpdateRun(context).Run(); }
