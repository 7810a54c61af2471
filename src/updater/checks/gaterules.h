// The fixed rules of the upgrade gate, shared by the gate and the pre-check:
// the minimum-release table, the add-on package table and the build rule.
#pragma once

#include <cstddef>
#include <cstdint>

/// Systems below this build are held to the minimum-release table.
constexpr int32_t kMinReleaseBuildLimit = 5565;
/// Systems below this build are checked for unsupported add-on packages.
constexpr int32_t kPackageBuildLimit = 7278;

/// One row of the minimum-release table.
struct UPDT_MIN_RELEASE {
    int32_t maxVersionNumber;  ///< highest system version number of the row
    const char *gateMessage;   ///< "extramsg" of the gate
    const char *releaseText;   ///< release text of the pre-check sentence
};

/// The row for a system version number (the last row covers every larger one).
const UPDT_MIN_RELEASE &UPDTMinRelease(int32_t versionNumber);

/// One add-on package: its directory below "/var/packages" and its display name.
struct UPDT_ADDON_PACKAGE {
    const char *directory;
    const char *displayName;
};

/// The twelve packages in gate order (rows 1 to 12).
extern const UPDT_ADDON_PACKAGE kAddonPackages[12];
/// Pre-check order: rows 1 to 10 are reported as incompatible ...
constexpr size_t kIncompatibleCount = 10;
/// ... then these rows (0-based: row 12, row 11) as never supported.
constexpr size_t kNeverSupportedRows[2] = {11, 10};

/// True when "/var/packages/<directory>/enabled" exists as a regular file.
bool UPDTAddonPackageEnabled(const UPDT_ADDON_PACKAGE &package);

/// The build rule: the patch must be newer, or at least as new when equal builds are allowed.
constexpr bool UPDTBuildAccepted(int32_t systemBuild, int32_t patchBuild, bool allowEqual) {
    return allowEqual ? patchBuild >= systemBuild : patchBuild > systemBuild;
}
