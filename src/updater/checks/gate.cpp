/*
 * Decides whether a patch may replace a system and whether a volume has room for it.
 * UPDTCheckVersion rejects bad records first. Outside network install it then refuses old systems
 * and systems with enabled add-on packages, leaving a user sentence through UPDTSetExtraMessage.
 * Last it applies the build rule and logs the upgrade on success. UPDTVolumeSpaceTest walks the
 * enumerated "/volume" paths and stops at the first internal one with enough room.
 */
#include "updater/checks/gate.h"

#include <cstring>

#include "platform/core/error.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/fs/fs.h"
#include "platform/strlist/strlist.h"
#include "updater/checks/gaterules.h"
#include "updater/report/message.h"
#include "updater/report/status.h"

namespace {
constexpr const char kModule[] = "updater.c";

// The prefix goes before the joined package names; message below is sized as this prefix plus the
// names buffer.
constexpr const char kPackagesPrefix[] =
    "<span style=\"color:red\">The following installed packages are not supported in ORVO 6.0. You must "
    "uninstall/disable the packages below before upgrading to ORVO 6.0.</span><br><br>";
// The joined package names hold at most 847 characters.
constexpr int kPackageNamesSize = 848;

// Fills the list with the display names of the enabled add-on packages, in table order.
void CollectEnabledPackages(UniqueStrList &list) {
    for (const UPDT_ADDON_PACKAGE &package : kAddonPackages) {
        if (!UPDTAddonPackageEnabled(package)) continue;
        // A failed append is only logged and that package is left out of the list.
        if (VLIBCListAppend(StrListAddress(list), package.displayName) < 0)
            VLOG("Failed to append %s to list", package.displayName);
    }
}

// Refuses the patch when enabled packages would stop working: true when refused.
bool RefuseForPackages(UniqueStrList &list) {
    CollectEnabledPackages(list);
    // With no enabled package the gate is not refused and no message is set.
    if (list.get()->count == 0) return false;
    char names[kPackageNamesSize] = {};
    // A failed dump is only logged; the message is still set and the refusal still stands.
    if (VLIBCListDumpToStr(list.get(), "<br>", names, sizeof names) < 0) VLOG("Failed to dump list to string");
    // sizeof kPackagesPrefix counts its terminator, so this holds the prefix, up to 847 name
    // characters and one terminator.
    char message[sizeof kPackagesPrefix + kPackageNamesSize];
    FormatInto(message, "%s%s", kPackagesPrefix, names);
    UPDTSetExtraMessage(message);
    return true;
}

void LogUpgrade(const SYSTEM_VERSION_INFO &sys, const PATCH_VERSION_INFO &patch) {
    char line[1024];
    // A system without a product version string is shown by its four numeric parts instead.
    if (sys.productVersion[0] == '\0')
        FormatInto(line, "Upgrade from version %d.%d.%d.%d to version %s.%d", sys.major, sys.minor, sys.buildPhase,
                   sys.buildNumber, patch.productVersion, patch.buildNumber);
    else
        FormatInto(line, "Upgrade from version %s.%d to version %s.%d", sys.productVersion, sys.buildNumber,
                   patch.productVersion, patch.buildNumber);
    UPDTLog(line);
}

}  // namespace

int UPDTCheckVersion(const SYSTEM_VERSION_INFO *sys, const PATCH_VERSION_INFO *patch, bool networkInstall,
                     bool onDisk, UPDT_EXIT *error) {
    // Nothing can be stored on NULL arguments, so only -1 tells the caller.
    if (!sys || !patch || !error) {
        VLOG("bad parameters");
        return -1;
    }
    // The list is allocated before any check, so a failed allocation refuses with GateInternal
    // even when no package check would run.
    UniqueStrList list(VLIBCListAlloc(512));
    if (!list) {
        VLOG("Failed to allocate list");
        *error = UPDT_EXIT::GateInternal;
        return -1;
    }
    if (sys->major < 2 || patch->major < 2) {
        VLOG("orgMajorVersion=%d, patch version: %d", sys->major, patch->major);
        *error = UPDT_EXIT::GateInternal;
        return -1;
    }
    // Network install skips both old-system refusals and goes straight to the build rule.
    if (!networkInstall) {
        // The build number picks the refusal, but versionNumber picks which minimum-release
        // sentence is shown.
        if (sys->buildNumber < kMinReleaseBuildLimit) {
            VLOG("orgORVOVersion=%d", sys->versionNumber);
            UPDTSetExtraMessage(UPDTMinRelease(sys->versionNumber).gateMessage);
            *error = UPDT_EXIT::TooOld;
            return -1;
        }
        // The && keeps packages from being collected at all for builds of 7278 and up.
        if (sys->buildNumber < kPackageBuildLimit && RefuseForPackages(list)) {
            *error = UPDT_EXIT::TooOld;
            return -1;
        }
    }
    // Equal builds pass only for network or on-disk checks: system 7300 with patch 7300 passes
    // then, but is refused as BuildNotNewer otherwise.
    bool accepted = UPDTBuildAccepted(sys->buildNumber, patch->buildNumber, networkInstall || onDisk);
    VLOG("orgBuildNumber = %d, newBuildNumber=%d", sys->buildNumber, patch->buildNumber);
    if (!accepted) {
        *error = UPDT_EXIT::BuildNotNewer;
        return -1;
    }
    LogUpgrade(*sys, *patch);
    return 0;
}

VolumeSpace UPDTVolumeSpaceTest(int64_t needKiB, const char *function, const char *module) {
    // Messages carry the caller's module name.
    const char *kModule = module ? module : "updater.c";
    UniqueStrList list(VLIBCListAlloc(1024));
    if (!list) {
        VLOG("%s: no memory for the volume list", function);
        return VolumeSpace::Failed;
    }
    const FS_PATH_FILTER filter = {"/volume", 1};
    int enumerated = VELMFSPathEnum(&filter, StrListAddress(list));
    // An enumeration failure is Failed, not Short, so callers can tell the two apart.
    if (enumerated < 0) {
        VLOG("Failed to enumerate file system path, errno=%d \n", static_cast<int>(VLIBCErrorCode()));
        VLOG("%s, err=%d", function, -1);
        return VolumeSpace::Failed;
    }
    const int points = list.get()->count;
    int external = 0;
    bool room = false;
    for (int i = 0; i < points && !room; ++i) {
        const char *path = VLIBCListGet(list.get(), i);
        VOLUME_PATH_INFO info = {};
        // Paths that fail to parse or whose class is not 1 are counted as external and never
        // tested for space.
        if (VELMVolumePathParse(path, &info) != 1 || info.volumeClass != 1) {
            ++external;
            continue;
        }
        // Available bytes are truncated to KiB and must be strictly greater: need 2048 with
        // 2097152 bytes free (2048 KiB) gives no room.
        if (needKiB < static_cast<int64_t>(VELMFSGetFSAvailSize(path) / 1024)) room = true;
    }
    // No paths at all gives 0 == 0 and so passes, as does a list of only external paths.
    VolumeSpace result = (room || external == points) ? VolumeSpace::Pass : VolumeSpace::Short;
    if (points != external)
        VLOG("[%s] Find [%d] internal volume, external volume count= [%d]", function, points, external);
    VLOG("%s, err=%d", function, result == VolumeSpace::Pass ? 0 : -1);
    return result;
}
