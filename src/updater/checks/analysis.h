// Capacity checks and the analysis of a patch before an update run.
#pragma once

#include <cstdint>

#include "contract/exitcodes.h"
#include "updater/checks/versioninfo.h"

/// Size in sectors of partition `number` of disk (with or without "/dev/") from
/// "/sbin/sfdisk -l -uS -N<n>"; start and id stored on success. -1 on failure.
int64_t RCPartitionConfigs(int number, const char *disk, uint64_t *start, uint64_t *id);
/// True when partition 3 of "/dev/sda" starts after sector 1333331 and
/// partition 1 has 273042 or 530082 sectors.
bool UPDTIsSysPartitionResizeable(uint64_t partition1Sectors);
/// True when the system partition holds extractSizeKiB plus the 10240 KiB reserve.
bool UPDTIsSysPartitionSufficient(int64_t extractSizeKiB);
/// True when a data volume has room for twice the package archive; else stores the message.
bool CheckPackageSize(const PATCH_VERSION_INFO &patch);
/// Reads the patch in patchDir into *patch and checks it against this system
/// (and, in network install, the installed one). 0 or the result code.
UPDT_EXIT UPDTAnalyze(const char *patchDir, bool networkInstall, PATCH_VERSION_INFO *patch);
