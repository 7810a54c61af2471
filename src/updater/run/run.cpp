// The update run: analysis, flash step, post-action and the end of a
// successful run, each failing step ending the run with its exit code.
#include "updater/run/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/boot/bootlock.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/fs/fs.h"
#include "platform/hw/hw.h"
#include "updater/boot/boot_images.h"
#include "updater/boot/bootfile.h"
#include "updater/boot/flash.h"
#include "updater/checks/analysis.h"
#include "updater/checks/versioninfo.h"
#include "updater/entry/exitcodes.h"
#include "updater/entry/settings.h"
#include "updater/report/status.h"
#include "updater/run/run_end.h"
#include "updater/run/run_identity.h"
#include "updater/upkeep/handover.h"
#include "updater/upkeep/maintenance.h"

namespace {
constexpr const char kModule[] = "updater.c";

// Opens the working directory so that the run can come back to it.
bool SaveWorkingDir(UniqueFd &savedDir) {
    savedDir.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (savedDir) return true;
    int error = errno;
    VLOG("fail to open current directory. errno=%d, %s", error, strerror(error));
    return false;
}

// The patch directory is where the program's own file lies; a bare program
// name means the patch was unpacked into "upd@te" of the volume.
void LocatePatchDir(const char *selfPath) {
    UPDT_SETTINGS &settings = UPDTSettingsMutable();
    CopyInto(settings.gPatchDir, selfPath);
    char *slash = strrchr(settings.gPatchDir, '/');
    if (!slash) {
        FormatInto(settings.gPatchDir, "%s/upd@te", settings.gVolume);
    } else if (slash == settings.gPatchDir) {
        settings.gPatchDir[1] = '\0';  // a program in "/" lies in the root directory
    } else {
        *slash = '\0';
    }
}

// Enters gPatchDir and makes it absolute.
bool EnterPatchDir() {
    UPDT_SETTINGS &settings = UPDTSettingsMutable();
    if (chdir(settings.gPatchDir) != 0) {
        int error = errno;
        VLOG("fail to chdir, errno = %d, %s", error, strerror(error));
        return false;
    }
    char cwd[sizeof settings.gPatchDir] = {};
    if (getcwd(cwd, sizeof cwd)) memcpy(settings.gPatchDir, cwd, sizeof cwd);
    return true;
}

bool PatchHolds(const char *name) {
    char path[1024] = {};
    FormatInto(path, "%s/%s", UPDTSettings().gPatchDir, name);
    return VELMPathExists(path);
}

class UpdateRun {
public:
    UpdateRun(const char *selfPath, bool smallUpdate, bool extractImage, bool alternateFinish)
        : selfPath_(selfPath ? selfPath : ""),
          smallUpdate_(smallUpdate),
          extractImage_(extractImage),
          finish_(alternateFinish ? 'S' : 'R') {}

    int Run() {
        // Save the working directory and enter the patch directory.
        if (!SaveWorkingDir(state_.savedDir)) return Fail(UPDT_ERR_OPEN_CWD, 'A');
        LocatePatchDir(selfPath_);
        if (!EnterPatchDir()) return Fail(UPDT_ERR_CHDIR, 'A');
        // Check the patch against this system.
        if (int code = CheckPatch()) return Fail(code, 'A');
        // The flash step, unless the patch asks to skip it.
        if (PatchHolds("noflashupdate")) {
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
    int Fail(int code, char status, UPDT_FAIL_ROUTE route = UPDT_FAIL_ROUTE::Plain) {
        state_.exitCode = code;
        state_.status = status;
        return UPDTRunFailed(state_, route);
    }

    // The analysis, the identity check of a small update, or nothing in a group update.
    int CheckPatch() {
        if (smallUpdate_) return UPDTSmallUpdateIdentityCheck() ? 0 : UPDT_ERR_UNIQUE_MISMATCH;
        if (UPDTSettings().gGroupUpdate) return 0;
        int code = UPDTAnalyze(UPDTSettings().gNetworkInstall, &patch_);
        if (code != 0) VLOG("fail to analyze, error = %d, %s", code, strerror(errno));
        return code;
    }

    int Flash() {
        VLOG("==== Start flash update ====");
        VLOG("This is X86 platform");
        if (VELMBootPartitionsExist()) {
            // Leftover network-tool archives would fill the boot partition.
            if (UPDTRemoveBootFile("i211Tools.tgz") < 0 || UPDTRemoveBootFile("i211-tools.txz") < 0) {
                return Fail(UPDT_ERR_FLASH, 'A');
            }
            UPDTBootPatchInfoInit();
            VLOG("The VelmBoot partitions exist.");
        }
        // From here on the run comes back to the patch directory at its end.
        if (!SaveWorkingDir(state_.savedDir)) return Fail(UPDT_ERR_OPEN_CWD, 'A');
        if (!EnterPatchDir()) return Fail(UPDT_ERR_CHDIR, 'A');

        UPDTSetProgress('A', 10);
        UPDTSetProgress('P', 0);
        bool cleanup = false;
        if (int code = UPDTFlashUpdate(smallUpdate_, &cleanup)) {
            return Fail(code, 'P', cleanup ? UPDT_FAIL_ROUTE::Cleanup : UPDT_FAIL_ROUTE::Plain);
        }
        VLOG("==== Finish flash update ====");
        return 0;
    }

    // The System Migration backup and the root-image hand-over; neither for a small or group update.
    int PostAction() {
        UPDTSetProgress('C', 0);
        if (!smallUpdate_ && !UPDTSettings().gGroupUpdate) {
            if (!VELMConfIsUsbhaven() && !UPDTBackupForMigration() && VELMConfSupportDualHead() == 1) {
                VLOG("Failed to backup image");
                return Fail(UPDT_ERR_MIGRATION_BACKUP, 'C', UPDT_FAIL_ROUTE::Cleanup);
            }
            if (UPDTHandOverRootImage(&patch_, extractImage_) != 0) {
                UPDTRemoveUpgradeFiles();
                VLOG("Fail to move/extract hda1 and packages!!");
                return Fail(UPDT_ERR_HAND_OVER, 'C', UPDT_FAIL_ROUTE::Cleanup);
            }
        }
        UPDTSetProgress('C', 100);
        VLOG("==== Finish updater post-action ====");
        return 0;
    }

    int Finish() {
        UPDTDumpDatabase();
        state_.status = finish_;
        UPDTSetProgress(finish_, 0);
        VLOG("Congratulations!! The update has been completed!!");
        UPDTLog("Congratulations!! The update has been completed!!");
        UPDTRemoveBootBackup();
        if (!UPDTRestoreSavedDir(state_.savedDir)) {
            state_.exitCode = UPDT_ERR_RESTORE_DIR;
            return UPDTRunFailed(state_, UPDT_FAIL_ROUTE::Plain);
        }
        UPDTSetProgress(finish_, 0);
        return 0;
    }

    const char *selfPath_;
    bool smallUpdate_;
    bool extractImage_;
    char finish_;
    UPDT_RUN_STATE state_;
    PATCH_VERSION_INFO patch_ = {};
};
}  // namespace

int UPDTUpdateRun(const char *selfPath, bool smallUpdate, bool extractImage, bool alternateFinish) {
    return UpdateRun(selfPath, smallUpdate, extractImage, alternateFinish).Run();
}
