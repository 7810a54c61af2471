// The flash step of an update run: the boot-loader script, backup, install and
// verification of the boot files with retries, then the factory partition and
// the BIOS; and the rollback that the cleanup route of a failed run uses.
#pragma once

#include "contract/exitcodes.h"
#include "updater/base/context.h"
#include "updater/boot/boot_images.h"

/// The flash step. Success: the run goes on. Otherwise the exit code of the failure
/// (phase Flash, 'P'); *cleanup tells whether the cleanup route must follow.
/// The working table is the run's, filled by UPDTBootPatchInfoInit.
UPDT_EXIT UPDTFlashUpdate(const UPDT_RUN_CONTEXT &context, UPDT_BOOT_TABLE &table, bool *cleanup);
/// The ways out of the rollback.
enum class UPDT_ROLLBACK {
    Restored,       ///< the BIOS and the boot images are back
    NotMounted,     ///< the boot partition could not be mounted: nothing was done
    RestoreFailed,  ///< a boot image could not be restored: the backup is still needed
};
/// Mounts the boot partition, rolls the BIOS back, restores the boot images
/// from their backup and unmounts.
UPDT_ROLLBACK VELMBootRollback(const UPDT_RUN_CONTEXT &context, UPDT_BOOT_TABLE &table);
