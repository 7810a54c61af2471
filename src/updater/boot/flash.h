// The flash step of an update run: the boot-loader script, backup, install and
// verification of the boot files with retries, then the factory partition and
// the BIOS; and the rollback that the cleanup route of a failed run uses.
#pragma once

#include "contract/exitcodes.h"
#include "updater/base/context.h"
#include "updater/boot/boot_images.h"

/// Where the flash step leaves the run.
enum class UPDT_FLASH_ROUTE {
    GoOn,     ///< the step succeeded: the run goes on
    Plain,    ///< the run fails by the plain route (no rollback; the backup stays)
    Cleanup,  ///< the run fails by the cleanup route (rollback and removals)
};
/// The flash step's outcome: its route, and for a failure the exit code (phase Flash, 'P').
struct UPDT_FLASH_OUTCOME {
    UPDT_FLASH_ROUTE route = UPDT_FLASH_ROUTE::GoOn;
    UPDT_EXIT code = UPDT_EXIT::Success;
};
/// The flash step. The working table is the run's, filled by UPDTBootPatchInfoInit.
UPDT_FLASH_OUTCOME UPDTFlashUpdate(const UPDT_RUN_CONTEXT &context, UPDT_BOOT_TABLE &table);
/// The ways out of the rollback.
enum class UPDT_ROLLBACK {
    Restored,       ///< the BIOS and the boot images are back
    NotMounted,     ///< the boot partition could not be mounted: nothing was done
    RestoreFailed,  ///< a boot image could not be restored: the backup is still needed
};
/// Mounts the boot partition, rolls the BIOS back, restores the boot images
/// from their backup and unmounts.
UPDT_ROLLBACK VELMBootRollback(const UPDT_RUN_CONTEXT &context, UPDT_BOOT_TABLE &table);
