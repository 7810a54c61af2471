// The boot images of the flash step: the run's working copy of the boot patch
// table, and backup, install and restore of its rows on the mounted boot partition.
#pragma once

#include "updater/boot/boot_patch_table.h"

/// The run's working copy of gBootPatchTable and its row count.
extern BOOT_PATCH_ENTRY gBootPatchInfo[VELM_BOOT_PATCH_ROWS];
extern int gBootPatchCount;

/// Copies gBootPatchTable into gBootPatchInfo and sets gBootPatchCount to 8.
void UPDTBootPatchInfoInit();
/// Copies the present rows' partition files into "<gVolume>/velmb@ckup", syncs them and
/// marks the backup complete; keeps instead a complete backup of an earlier run while the
/// partition does not verify. 0, or -1 (an incomplete backup is removed).
int VELMBootBackupPatch(BOOT_PATCH_ENTRY *table, int count);
/// Installs the present rows and the partition's checksum list. 0 or nonzero.
int VELMBootInstallPatch(BOOT_PATCH_ENTRY *table, int count, bool smallUpdate);
/// Restores every present row from the complete backup (a row absent before the update is
/// removed) and syncs. 0, or -1 when there is no complete backup or a row failed.
int VELMBootRestorePatch(BOOT_PATCH_ENTRY *table, int count);
