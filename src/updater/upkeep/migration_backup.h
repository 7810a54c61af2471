// The System Migration backup of the system patch files.
#pragma once

#include "updater/base/context.h"

/// System Migration backup of the system files of context.patchDir to
/// "/tmpRoot/.velm/patch"; the checksum lines are selected by a shell command that
/// runs in the patch directory, the working directory. true on success.
bool UPDTBackupForMigration(const UPDT_RUN_CONTEXT &context);
