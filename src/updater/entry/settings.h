// The settings of one invocation: start-up defaults, changed by the command
// line, then handed down by value. The entry point alone holds them; the
// steps get what they need as arguments or in the run's context. Buffers are
// zero-filled and always terminated; longer input is cut to fit.
#pragma once

#include "updater/base/context.h"
#include "updater/base/patchdir.h"

struct UPDT_SETTINGS {
    char gVolume[kUpdtVolumeSize];      ///< volume receiving the root image; "-d": the patch path
    char gPatchDir[kUpdtPatchDirSize];  ///< the patch directory: the run's (absolute, see patchdir.h) or the second word of "-b"/"-f"
    char gLanguage[8];     ///< user-interface language of the pre-check
    char gSelfPath[1024];  ///< the program's first command-line word ("-p")
    bool gGroupUpdate;     ///< "-g"
    bool gEmmcBoot;        ///< "support_emmc_boot" of the model defaults file
    bool gBootPartitions;  ///< the unit has boot partitions (asked once at start-up)
    bool gNetworkInstall;  ///< "/initrd" absent: running from the installer ramdisk
};
