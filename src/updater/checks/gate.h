// The upgrade gate: version gate, the volume space test, the user message.
#pragma once

#include <cstdint>

#include "updater/checks/versioninfo.h"

/// Compares the system and patch records. 0 pass; -1 refused (*error BuildNotNewer,
/// GateInternal or TooOld) or NULL arguments (*error untouched). Refusals for old systems and packages
/// leave their sentence under "extramsg" in "/tmp/update.message".
int UPDTCheckVersion(const SYSTEM_VERSION_INFO *sys, const PATCH_VERSION_INFO *patch, bool networkInstall,
                     bool onDisk, UPDT_EXIT *error);

/// Outcome of the volume space test.
enum class VolumeSpace { Pass, Short, Failed };

/// Passes when an internal read-write "/volume..." has more than needKiB available,
/// or when every such mount is external (or there is none). Logs under `module`
/// with `function` as the caller's name.
VolumeSpace UPDTVolumeSpaceTest(int64_t needKiB, const char *function, const char *module);
