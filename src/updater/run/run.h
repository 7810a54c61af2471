// The update run: analysis, the flash step, the post-action and the final
// status, with the two endings of a failed run in run_end.h.
#pragma once

#include "contract/exitcodes.h"
#include "updater/base/context.h"

/// The update run with the context the entry point built; returns the exit code.
UPDT_EXIT UPDTUpdateRun(const UPDT_RUN_CONTEXT &context);
