/*
 * Checks whether a patch can be installed on this system. It reads the patch's and the system's
 * version information, compares them and their unique identity, and measures the system partition,
 * and for older builds the volume space, against the patch's extract sizes. UPDTAnalyze drives
 * AnalyzeSteps, which stops at the first failing check and returns its exit code. The system
 * partition's capacity comes either from the RAID device's size or from the sfdisk listing that
 * RCPartitionConfigs parses. In network install, the installed system under the root mount is
 * checked last.
 */
#include "updater/checks/analysis.h"
#include "updater/checks/diskcheck.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cstring>
#include <optional>

#include "contract/paths.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/hw/hw.h"
#include "platform/proc/proc.h"
#include "updater/checks/capacityrules.h"
#include "updater/checks/gate.h"
#include "updater/checks/identity.h"
#include "updater/report/message.h"
#include "updater/shell/rootmount.h"

namespace {
constexpr const char kModule[] = "updater.c";

constexpr const char kSystemDisk[] = "/dev/sda";
constexpr const char kRaidDevice[] = "/dev/md0";
constexpr const char kSysPartitionShort[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.";

// Capacity of the RAID system device in KiB; false when it cannot be measured.
bool RaidCapacity(uint64_t *capacityKiB) {
    UniqueFd fd(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        VLOG("Failed to open [%s]", kRaidDevice);
        return false;
    }
    uint64_t bytes = 0;
    if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
        VLOG("Failed to ioctl get size [BLKGETSIZE64]");
        return false;
    }
    *capacityKiB = bytes / 1024;
    return true;
}

// Capacity of partition 1 of the system disk in KiB, or the resizeable layout's.
bool DiskCapacity(uint64_t *capacityKiB) {
    uint64_t start = 0, id = 0;
    int64_t sectors = RCPartitionConfigs(1, kSystemDisk, &start, &id);
    if (sectors < 0) {
        VLOG("RCPartitionConfigs(/dev/sda1) failed");
        return false;
    }
    *capacityKiB = static_cast<uint64_t>(sectors) / 2;
    // A resizeable layout is judged by its fixed capacity, not by partition 1's measured size.
    if (UPDTIsSysPartitionResizeable(static_cast<uint64_t>(sectors))) *capacityKiB = kResizeableCapacityKiB;
    return true;
}

// root: the guard of "/tmpRoot" in network install, else nullptr.
UPDT_EXIT AnalyzeSteps(const char *patchDir, UPDTRootMountGuard *root, PATCH_VERSION_INFO *patch) {
    const bool networkInstall = root != nullptr;
    UPDT_EXIT error = UPDT_EXIT::Success;
    // Zeroed first, so a caller sees no stale fields when a check fails early.
    memset(patch, 0, sizeof *patch);
    if (UPDTGetPatchVersionInfo(patchDir, patch, &error) != 0) return error;
    if (!UPDTIsSysPartitionSufficient(patch->extractSize)) {
        UPDTSetExtraMessage(kSysPartitionShort);
        return UPDT_EXIT::Capacity;
    }
    SYSTEM_VERSION_INFO sys = {};
    if (UPDTGetSysVersionInfo("/", &sys, &error) != 0) return error;
    if (UPDTCheckVersion(&sys, patch, networkInstall, false, &error) != 0) return error;
    if (!UPDTUniqueMatches(sys.unique, patch->unique)) return UPDT_EXIT::UniqueMismatch;
    // Volume space for the package is checked only for running builds below the limit.
    if (sys.buildNumber < kPackageSpaceBuildLimit && !CheckPackageSize(*patch)) return UPDT_EXIT::Capacity;
    if (!root) return UPDT_EXIT::Success;
    return UPDTCheckInstalledSystem(*root, patch, nullptr);
}

}  // namespace

int64_t RCPartitionConfigs(int number, const char *disk, uint64_t *start, uint64_t *id) {
    if (number < 1 || !disk) return -1;
    // Both "sda" and "/dev/sda" end up as the argument "/dev/sda".
    if (strncmp(disk, "/dev/", 5) == 0) disk += 5;
    char numberArg[64], diskArg[64];
    FormatInto(numberArg, "-N%d", number);
    FormatInto(diskArg, "/dev/%s", disk);
    UniquePipe pipe(VLIBCPopen("/sbin/sfdisk", "re", "-l", "-uS", numberArg, diskArg, static_cast<char *>(nullptr)));
    if (!pipe) return -1;
    char line[256] = {};
    // Only the first line of the listing is parsed; no line at all is a failure (-1).
    if (!VLIBCProcFgets(line, sizeof line, pipe.get())) return -1;
    uint64_t partStart = 0, partId = 0;
    int64_t size = 0;
    if (!UPDTParsePartitionLine(line, &partStart, &size, &partId)) return -1;
    // start and id may be null; the size in sectors is returned either way.
    if (start) *start = partStart;
    if (id) *id = partId;
    return size;
}

bool UPDTIsSysPartitionResizeable(uint64_t partition1Sectors) {
    uint64_t start = 0, id = 0;
    if (RCPartitionConfigs(3, kSystemDisk, &start, &id) < 0) {
        VLOG("RCPartitionConfigs(/dev/sda3) failed");
        return false;
    }
    // Partition 3 must start beyond the limit before partition 1's size is judged.
    if (start <= kResizeableStartAfter) {
        VLOG("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
        return false;
    }
    return UPDTResizeablePartition1(partition1Sectors);
}

bool UPDTIsSysPartitionSufficient(int64_t extractSizeKiB) {
    uint64_t capacity = 0;
    // A capacity that cannot be measured counts as insufficient.
    if (!(VELMConfSupportRaid() ? RaidCapacity(&capacity) : DiskCapacity(&capacity))) return false;
    // Saturating, so a huge extract size cannot wrap the need to a negative value that would pass
    // the comparison.
    int64_t need = UPDTSaturatingAdd(extractSizeKiB, kSysPartitionReserveKiB);
    // Compared as signed: a capacity beyond the signed range is plenty.
    if (capacity <= static_cast<uint64_t>(INT64_MAX) && static_cast<int64_t>(capacity) < need) {
        VLOG("System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(capacity),
             static_cast<long long>(need));
        return false;
    }
    return true;
}

bool CheckPackageSize(const PATCH_VERSION_INFO &patch) {
    // Twice the package's extract size, saturating at the top of the range.
    int64_t need = UPDTSaturatingMul(2, patch.packageExtractSize);
    VolumeSpace space = UPDTVolumeSpaceTest(need, "CheckPackageSize", kModule);
    if (space == VolumeSpace::Pass) return true;
    if (space == VolumeSpace::Short) {
        char message[256];
        UPDTFormatCapacityMessage(message, sizeof message, need);
        UPDTSetExtraMessage(message);
    }
    // A result other than Pass or Short also fails, but sets no message.
    return false;
}

UPDT_EXIT UPDTAnalyze(const char *patchDir, bool networkInstall, PATCH_VERSION_INFO *patch) {
    // Without a place to write the patch's information, the analysis fails at once with the
    // patch-version code.
    if (!patch) return UPDT_EXIT::PatchVersion;
    // In network install "/tmpRoot" is unmounted on every way out, mounted or not.
    std::optional<UPDTRootMountGuard> root;
    if (networkInstall) root.emplace(networkInstall);
    return AnalyzeSteps(patchDir, root ? &*root : nullptr, patch);
}
