// The recovery patch check ("-a").
#pragma once

#include "contract/exitcodes.h"

/// "-a": verifies the recovery patch below the recovery root; Success, or Failed (logged).
UPDT_EXIT UPDTRecoverPatchCheck(const char *recoveryRoot);
