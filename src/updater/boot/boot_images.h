// The boot images of the flash step: the run's working copy of the boot patch
// table, and backup, install and restore of its rows on the mounted boot partition.
#pragma once

#include "contract/boot_patch_table.h"
#include "updater/base/context.h"

/// The run's working copy of gBootPatchTable and its row count.
struct UPDT_BOOT_TABLE {
    BOOT_PATCH_ENTRY info[VELM_BOOT_PATCH_ROWS];
    int count;
};

/// Copies gBootPatchTable into the working table and sets its count to 8.
void UPDTBootPatchInfoInit(UPDT_BOOT_TABLE *table);
/// Copies the present rows' partition files into "<volume>/velmb@ckup", syncs and flushes
/// them and marks the backup complete; keeps instead a complete backup of an earlier run while the
/// partition does not verify. 0, or -1 (an incomplete backup is removed).
int VELMBootBackupPatch(const UPDT_RUN_CONTEXT &context, BOOT_PATCH_ENTRY *table, int count);
/// Installs the present rows (the small update's way when context.smallUpdate) and the
/// partition's checksum list and flushes them to the boot device, the files before the list.
/// 0 or nonzero.
int VELMBootInstallPatch(const UPDT_RUN_CONTEXT &context, BOOT_PATCH_ENTRY *table, int count);
/// Restores every present row from the complete backup in "<volume>/velmb@ckup" (a row
/// absent before the update is removed), syncs and flushes them to the boot device, the files
/// before the list. 0, or -1 when there is no complete backup or a row or a flush failed.
int VELMBootRestorePatch(const UPDT_RUN_CONTEXT &context, BOOT_PATCH_ENTRY *table, int count);
