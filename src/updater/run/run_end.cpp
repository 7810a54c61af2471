// The end of an update run: the failure ending with its two routes.
#include "updater/run/run_end.h"

#include "contract/exitcodes.h"
#include "contract/paths.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "updater/boot/bootbackup.h"
#include "updater/boot/flash.h"
#include "updater/report/status.h"
#include "updater/upkeep/handover.h"
#include "updater/upkeep/maintenance.h"

namespace {
constexpr const char kModule[] = "updater.c";

// Outside a group update and after a flash step, the boot partition and
// the BIOS go back to their earlier state and the hand-over files go. False
// when the rollback could not mount the boot partition (then nothing else of
// the cleanup happens) or could not restore it: the backup folder stays for a
// later attempt.
bool RollBack(const UPDT_RUN_CONTEXT &context, UPDT_RUN_STATE &state) {
    if (state.flashSkipped || context.groupUpdate) return true;
    UPDT_ROLLBACK rollback = VELMBootRollback(context, state.bootTable);
    if (rollback == UPDT_ROLLBACK::NotMounted) return false;
    UPDTRemoveUpgradeFiles(context.volume);
    if (rollback == UPDT_ROLLBACK::RestoreFailed) {
        // The partition did not get every old file back: the backup is its only copy.
        char path[kUpdtBackupDirSize];
        UPDTBootBackupDir(context.volume, path);
        VLOG("keep %s: the rollback could not restore the boot partition", path);
        return false;
    }
    return true;
}
}  // namespace

UPDT_EXIT UPDTRunFailed(const UPDT_RUN_CONTEXT &context, UPDT_RUN_STATE &state, UPDT_FAIL_ROUTE route) {
    if (route == UPDT_FAIL_ROUTE::Cleanup && RollBack(context, state)) UPDTRemoveBootBackup(context.volume);

    // Back to the saved directory; one that was never saved (or is already restored) is skipped.
    if (state.savedDir && !state.savedDir.Restore()) state.exitCode = UPDT_EXIT::RestoreDir;
    // The service reasons of the one build that needs their reset.
    UPDTResetServiceReasonForInstalledBuild();
    // The failure in syslog and in the update log.
    char message[128] = {};
    FormatInto(message, "Failed to accomplish the update! (errno = %d)", UPDTExitCode(state.exitCode));
    VLOG("%s", message);
    UPDTLog(message);
    // The final status record carries the negated exit code.
    UPDTSetProgress(state.status, -UPDTExitCode(state.exitCode));
    return state.exitCode;
}
