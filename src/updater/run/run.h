// The update run's own state, the identity check of a small update and the
// two endings of a failed run (plain, and cleanup with rollback).
#pragma once

#include "unique.h"

/// Which ending a failed run takes.
enum class UPDT_FAIL_ROUTE {
    Plain,    ///< F1 to F4
    Cleanup,  ///< rollback and removal of the hand-over files, the backup folder, then F1 to F4
};

/// State of one update run.
struct UPDT_RUN_STATE {
    UniqueFd savedDir;          ///< the directory restored at the end; empty when it could not be saved
    int exitCode = 0;           ///< 0 until a step fails
    char status = 'A';          ///< character of the phase reached
    bool flashSkipped = false;  ///< the patch holds "noflashupdate": nothing to roll back
};

/// Small update: true when the patch's "unique" equals the running system's (logs why not).
bool UPDTSmallUpdateIdentityCheck();
/// Changes back into the saved directory and closes it. False when the change fails.
bool UPDTRestoreSavedDir(UniqueFd &savedDir);
/// Removes the boot-image backup folder "<gVolume>/velmb@ckup"; a failure is only logged.
void UPDTRemoveBootBackup();
/// Ends a failed run with exitCode and status already set in state; returns the exit code.
int UPDTRunFailed(UPDT_RUN_STATE &state, UPDT_FAIL_ROUTE route);
