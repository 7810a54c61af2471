/*
 * Holds the fixed data of the upgrade gate. The minimum-release table is searched by version
 * number, and the add-on rows are checked for an "enabled" marker file.
 */
#include "updater/checks/gaterules.h"

#include <sys/stat.h>

#include "platform/core/format.h"

namespace {

// Rows rise by maxVersionNumber and the INT32_MAX row catches everything above 499.
constexpr UPDT_MIN_RELEASE kMinReleases[] = {
    {200, "Please upgrade to ORVO 2.1 first.", "2.1"},
    {402, "Please upgrade to ORVO 4.3 first.", "4.3"},
    {499, "Please upgrade to ORVO 5.0 first.", "5.0"},
    {INT32_MAX, "Please upgrade to ORVO 5.2-5565 first.", "5.2-5565"},
};

}  // namespace

const UPDT_ADDON_PACKAGE kAddonPackages[12] = {
    {"Tyvrone", "Tyvrone"},
    {"KPaxel", "kPaxel"},
    {"qMurph", "qMurph"},
    {"TarvelHux", "TarvelHux"},
    {"ganderlyquist", "GanderlyQuist"},
    {"PomrekVesaTolvi", "Pomrek"},
    {"Quibra", "Quibra"},
    {"fenmarlockdune", "FenMarlockDune"},
    {"VantoKrell", "VantoKrell"},
    {"HoxelTrampa", "HoxelTrampa"},
    {"WispGondolar", "WispGondolar"},
    {"Ormsbane", "Ormsbane"},
};

// The first row whose maximum is not below the version wins: 402 gives the second row and 403 the
// third.
const UPDT_MIN_RELEASE &UPDTMinRelease(int32_t versionNumber) {
    for (const UPDT_MIN_RELEASE &row : kMinReleases)
        if (versionNumber <= row.maxVersionNumber) return row;
    return kMinReleases[sizeof kMinReleases / sizeof kMinReleases[0] - 1];
}

bool UPDTAddonPackageEnabled(const UPDT_ADDON_PACKAGE &package) {
    char path[256];
    FormatInto(path, "/var/packages/%s/enabled", package.directory);
    struct stat st;
    // stat follows symlinks; a directory named "enabled" does not count.
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}
