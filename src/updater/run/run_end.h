// The update run's own state and the two endings of a failed run (plain, and
// cleanup with rollback).
#pragma once

#include "platform/core/unique.h"

/// Which ending a failed run takes.
enum class UPDT_FAIL_ROUTE {
    Plain,    ///< status records, message, log line and exit code
    Cleanup,  ///< rollback and removal of the hand-over files and the backup folder first, then as Plain
};

/// State of one update run.
struct UPDT_RUN_STATE {
    UniqueFd savedDir;          ///< the directory restored at the end; empty when it could not be saved
    int exitCode = 0;           ///< 0 until a step fails
    char status = 'A';          ///< character of the phase reached
    bool flashSkipped = false;  ///< the patch holds "noflashupdate": nothing to roll back
};

/// Changes back into the saved directory and closes it. False when the change fails.
bool UPDTRestoreSavedDir(UniqueFd &savedDir);
/// Removes the boot-image backup folder "<gVolume>/velmb@ckup"; a failure is only logged.
void UPDTRemoveBootBackup();
/// Ends a failed run with exitCode and status already set in state; returns the exit code.
int UPDTRunFailed(UPDT_RUN_STATE &state, UPDT_FAIL_ROUTE route);
