// The pre-check ("-p"): tells the user, in the chosen language, what an
// update with the patch in the working directory would refuse or change.
#pragma once

#include "contract/exitcodes.h"

/// "-p": the pre-check of the patch in patchDir (located as the update run locates it, see
/// UPDTPatchDirLocate), with the sentences of language; 0 when there is nothing to tell
/// the user, else 62.
UPDT_EXIT UPDTPreCheck(const char *patchDir, const char *language);
