// The recovery patch check ("-a").
#pragma once

/// "-a": verifies the recovery patch below the recovery root; 0 or -1.
int UPDTRecoverPatchCheck(const char *recoveryRoot);
