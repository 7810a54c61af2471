// Entry functions of the run modes that the entry point dispatches to.
#pragma once

/// "-d" in network install: the on-disk version check. 0 or an exit code.
int UPDTDiskVersionCheck();
/// "-p": the pre-check; 0 when there is nothing to tell the user, else 62.
int UPDTPreCheck();
/// "-a": verifies the recovery patch below the recovery root; 0 or -1.
int UPDTRecoverPatchCheck(const char *recoveryRoot);
/// "-k": kind 1 runs the pre-hooks, any other the post-hooks.
int UPDTHookExecute(int kind);
/// "-f": factory partition update with retries; 0, 21 or -1. Sets *stop when a group update must end.
int VELMFactoryUpdate(int *stop);
/// "-b": 1 new ROM placed, 0 up to date, -1 failure, >1 failed copy.
int UPDTBiosUpgrade();
/// BIOS rollback: 1 success, 0 failure.
int UPDTBiosRollback();
/// The update run; returns the exit code.
int UPDTUpdateRun(const char *selfPath, bool smallUpdate, bool extractImage, bool alternateFinish);
