// The update run's own state and the two endings of a failed run (plain, and
// cleanup with rollback).
#pragma once

#include "contract/exitcodes.h"
#include "contract/phase.h"
#include "updater/base/context.h"
#include "updater/boot/boot_images.h"
#include "updater/run/saveddir.h"

/// Which ending a failed run takes.
enum class UPDT_FAIL_ROUTE {
    Plain,    ///< status records, message, log line and exit code
    Cleanup,  ///< rollback and removal of the hand-over files and the backup folder first, then as Plain
};

/// State of one update run.
struct UPDT_RUN_STATE {
    UPDTSavedDir savedDir;      ///< the directory restored at the end; none when it could not be saved
    UPDT_EXIT exitCode = UPDT_EXIT::Success;  ///< Success until a step fails
    UPDT_PHASE status = UPDT_PHASE::Analysis;  ///< the phase reached
    bool flashSkipped = false;  ///< the patch holds "noflashupdate": nothing to roll back
    UPDT_BOOT_TABLE bootTable{};  ///< the working copy of the patch file table (flash step, rollback)
};

/// Ends a failed run with exitCode and status already set in state; returns the exit code.
UPDT_EXIT UPDTRunFailed(const UPDT_RUN_CONTEXT &context, UPDT_RUN_STATE &state, UPDT_FAIL_ROUTE route);
