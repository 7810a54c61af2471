// The global settings of one process. The entry point owns and writes them;
// other modules read them through UPDTSettings(). Buffers are zero-filled and
// always terminated; longer input is cut to fit.
#pragma once

struct UPDT_SETTINGS {
    char gVolume[32];      ///< volume receiving the root image; "-d": the patch path
    char gPatchDir[256];   ///< the patch directory: the run's (absolute, see patchdir.h) or the second word of "-b"/"-f"
    char gLanguage[8];     ///< user-interface language of the pre-check
    char gSelfPath[1024];  ///< the program's first command-line word ("-p")
    bool gGroupUpdate;     ///< "-g"
    bool gEmmcBoot;        ///< "support_emmc_boot" of the model defaults file
    bool gNetworkInstall;  ///< "/initrd" absent: running from the installer ramdisk
};

/// Read access for every module.
const UPDT_SETTINGS &UPDTSettings();
/// Write access, for start-up and option parsing only.
UPDT_SETTINGS &UPDTSettingsMutable();
