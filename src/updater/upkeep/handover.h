// Root image hand-over: the root image and its companion archives are left on
// the volume for the next boot with a checksum line; removal of the handed-over
// files after a failure.
#pragma once

#include "updater/base/context.h"
#include "updater/checks/versioninfo.h"

/// Moves (or, with context.extractImage or too little room, decompresses) "hda1.tgz" of
/// context.patchDir to context.volume with its checksum line, then the optional items.
/// false on failure, which is logged (the caller removes the leftovers).
bool UPDTHandOverRootImage(const UPDT_RUN_CONTEXT &context, const PATCH_VERSION_INFO *patch);
/// Removes what a hand-over may have left under volume.
void UPDTRemoveUpgradeFiles(const char *volume);
