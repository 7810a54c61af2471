// Factory partition: boot loader, start-up script and flash-image updater with
// their checksum lists, installed by build number and model, verified, retried.
#pragma once

#include "contract/exitcodes.h"

/// Bits of the mask VELMFactoryInstallPatch returns.
enum : int {
    FACTORY_UPDATED_GRUB = 1,
    FACTORY_UPDATED_STARTUP = 2,
    FACTORY_UPDATED_FVUPDATE = 4,
};

// The operations look up the patch's files in patchDir (absolute); their commands name
// the files relative to the working directory, which is the patch directory.

/// Installs what the build and model call for; the mask of what was installed, or -1.
int VELMFactoryInstallPatch(const char *patchDir);
/// Verifies what the mask names on the factory partition. 0 or -1.
int VELMFactoryVerifyPatch(int mask);
/// Group update only: copies ramdisk, kernel and boot-loader configuration with up to 5 attempts. true on success.
bool VELMFactorySpecialUpdate();

/// "-f" and the flash step: factory partition update with retries; 0, 21 or -1.
/// Sets *stop when a group update ("-g", groupUpdate) must end.
int VELMFactoryUpdate(const char *patchDir, bool groupUpdate, int *stop);

/// What the factory partition update came to.
enum class UPDT_FACTORY_OUTCOME {
    Updated,       ///< installed and verified, or nothing to install (0)
    InstallFailed, ///< the last attempt's install failed (-1)
    NotVerified,   ///< the last attempt's mount or verification failed (21)
    GroupStopped,  ///< a group update must end at once (21 with the stop flag)
};
/// VELMFactoryUpdate with its result and stop flag named; its failures are logged there.
UPDT_FACTORY_OUTCOME UPDTFactoryUpdateRun(const char *patchDir, bool groupUpdate);
/// The exit code of "-f" for outcome: Success, Failed (-1) or Flash (21).
UPDT_EXIT UPDTFactoryExit(UPDT_FACTORY_OUTCOME outcome);
