// The gate against the system installed on the disk: the second check of a
// network-install analysis and the disk version check ("-d").
#pragma once

#include "contract/exitcodes.h"
#include "updater/checks/versioninfo.h"
#include "updater/shell/rootmount.h"

/// Mounts the installed system partition at "/tmpRoot" (root unmounts it) and gates the patch (read
/// from patchDir when patch is NULL) against it as an on-disk check. 0, also for a disk without a
/// readable system; 5 when it cannot be mounted; else the record's or the gate's code.
UPDT_EXIT UPDTCheckInstalledSystem(UPDTRootMountGuard &root, const PATCH_VERSION_INFO *patch, const char *patchDir);
/// "-d" in network install: the on-disk version check of the patch at patchPath
/// (the option's argument). 0 or an exit code.
UPDT_EXIT UPDTDiskVersionCheck(const char *patchPath);
