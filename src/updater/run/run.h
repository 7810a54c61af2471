// The update run: analysis, the flash step, the post-action and the final
// status, with the two endings of a failed run in run_end.h.
#pragma once

#include "updater/base/patchdir.h"
#include "updater/base/phase.h"
#include "updater/entry/settings.h"

/// What one update run needs, built once from the settings and the options
/// and handed to each of its steps.
struct UPDT_RUN_CONTEXT {
    char patchDir[kUpdtPatchDirSize];  ///< the patch directory; the run works inside it
    char volume[sizeof(UPDT_SETTINGS::gVolume)];///< receives the root image and holds "velmb@ckup"
    bool groupUpdate;     ///< "-g": no analysis, no backup, no rollback, no hand-over
    bool networkInstall;  ///< running from the installer ramdisk
    bool smallUpdate;     ///< "-r": identity check instead of the analysis, no hand-over
    bool extractImage;    ///< "-x": always decompress the root image
    UPDT_PHASE finish;    ///< phase of a successful end: Done, or DoneAlt with "-s"
};

/// The context of a run with these settings and option flags.
UPDT_RUN_CONTEXT UPDTRunContextMake(const UPDT_SETTINGS &settings, bool smallUpdate, bool extractImage,
                                    bool alternateFinish);

/// The update run; returns the exit code.
int UPDTUpdateRun(const UPDT_RUN_CONTEXT &context);
