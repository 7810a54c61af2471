// Root image hand-over: the root image and its companion archives are left on
// the volume for the next boot with a checksum line; the System Migration
// backup; removal of the handed-over files after a failure.
#pragma once

#include "updater/base/context.h"
#include "updater/checks/versioninfo.h"

/// System Migration backup of the system files of context.patchDir to
/// "/tmpRoot/.velm/patch"; the checksum lines are selected by a shell command that
/// runs in the patch directory, the working directory. true on success.
bool UPDTBackupForMigration(const UPDT_RUN_CONTEXT &context);
/// Moves (or, with context.extractImage or too little room, decompresses) "hda1.tgz" of
/// context.patchDir to context.volume with its checksum line, then the optional items.
/// false on failure, which is logged (the caller removes the leftovers).
bool UPDTHandOverRootImage(const UPDT_RUN_CONTEXT &context, const PATCH_VERSION_INFO *patch);
/// Writes the one-line "checksum.velm" beside the handed-over image. false on failure, which is logged.
bool UPDTWriteImageChecksum(const char *imagePath);
/// Removes what a hand-over may have left under volume.
void UPDTRemoveUpgradeFiles(const char *volume);
