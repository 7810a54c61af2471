// The flash step of an update run: the boot-loader script, backup, install and
// verification of the boot files with retries, then the factory partition and
// the BIOS; and the rollback that the cleanup route of a failed run uses.
#pragma once

#include "checksum.h"

/// The run's working copy of gBootPatchTable and its row count.
extern BOOT_PATCH_ENTRY gBootPatchInfo[VELM_BOOT_PATCH_ROWS];
extern int gBootPatchCount;

/// Copies gBootPatchTable into gBootPatchInfo and sets gBootPatchCount to 8.
void UPDTBootPatchInfoInit();
/// The flash step. 0: the run goes on. Otherwise the exit code of the failure
/// (status letter 'P'); *cleanup tells whether the cleanup route must follow.
int UPDTFlashUpdate(bool smallUpdate, bool *cleanup);
/// Mounts the boot partition, rolls the BIOS back, restores the boot images
/// from their backup and unmounts. 0; -1 when the mount failed; 1 when the
/// restore failed (the backup is then still needed).
int VELMBootRollback();
/// Copies the present rows' partition files into "<gVolume>/velmb@ckup", syncs them and
/// marks the backup complete; keeps instead a complete backup of an earlier run while the
/// partition does not verify. 0, or -1 (an incomplete backup is removed).
int VELMBootBackupPatch(BOOT_PATCH_ENTRY *table, int count);
/// Installs the present rows and the partition's checksum list. 0 or nonzero.
int VELMBootInstallPatch(BOOT_PATCH_ENTRY *table, int count, bool smallUpdate);
/// Restores every present row from the complete backup (a row absent before the update is
/// removed) and syncs. 0, or -1 when there is no complete backup or a row failed.
int VELMBootRestorePatch(BOOT_PATCH_ENTRY *table, int count);
