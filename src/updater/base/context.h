// What one update run needs, built once by the entry point from the command
// line and handed to every step that needs it. Nothing below the entry reads
// settings of its own.
#pragma once

#include <cstddef>

#include "contract/phase.h"
#include "updater/base/patchdir.h"

/// Size of a volume path buffer, terminator included.
inline constexpr size_t kUpdtVolumeSize = 32;

/// The inputs of one update run; read only once built.
struct UPDT_RUN_CONTEXT {
    char patchDir[kUpdtPatchDirSize];  ///< the patch directory, absolute; the run works inside it
    char volume[kUpdtVolumeSize];      ///< receives the root image and holds "velmb@ckup"
    bool groupUpdate;     ///< "-g": no analysis, no backup, no rollback, no hand-over
    bool networkInstall;  ///< running from the installer ramdisk
    bool emmcBoot;        ///< the model boots from eMMC: the root image goes to the boot partition too
    bool bootPartitions;  ///< the unit has boot partitions: the flash step takes their form
    bool smallUpdate;     ///< "-r": identity check instead of the analysis, no hand-over
    bool extractImage;    ///< "-x": always decompress the root image
    UPDT_PHASE finish;    ///< phase of a successful end: Done, or DoneAlt with "-s"
};
