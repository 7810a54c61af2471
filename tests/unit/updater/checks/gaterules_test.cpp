/*
 * Checks the version gate tables and rules: a version number built from major and minor, the
 * minimum release demanded for a range of version numbers, the order and names of the add-on
 * package table, and whether a patch build may replace the system's build.
 */
#include "updater/checks/gaterules.h"

#include <gtest/gtest.h>

#include <string>

#include "updater/checks/versioninfo.h"

namespace {

TEST(VersionNumber, MinorCountsModuloHundred) {
    struct Case {
        int major, minor, expected;
    } cases[] = {{6, 2, 602}, {6, 105, 605}, {0, 99, 99}, {1, 0, 100}, {5, 100, 500}};
    for (const Case &c : cases)
        EXPECT_EQ(UPDTVersionNumber(c.major, c.minor), c.expected) << c.major << "." << c.minor;
}

TEST(MinRelease, RowBoundaries) {
    struct Case {
        int versionNumber;
        const char *message, *release;
    } cases[] = {
        {100, "Please upgrade to ORVO 2.1 first.", "2.1"},
        {200, "Please upgrade to ORVO 2.1 first.", "2.1"},
        {201, "Please upgrade to ORVO 4.3 first.", "4.3"},
        {402, "Please upgrade to ORVO 4.3 first.", "4.3"},
        {403, "Please upgrade to ORVO 5.0 first.", "5.0"},
        {499, "Please upgrade to ORVO 5.0 first.", "5.0"},
        {500, "Please upgrade to ORVO 5.2-5565 first.", "5.2-5565"},
        {9999, "Please upgrade to ORVO 5.2-5565 first.", "5.2-5565"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(UPDTMinRelease(c.versionNumber).gateMessage, c.message) << c.versionNumber;
        EXPECT_STREQ(UPDTMinRelease(c.versionNumber).releaseText, c.release) << c.versionNumber;
    }
}

TEST(AddonPackages, TableOrderAndPrecheckSplit) {
    EXPECT_STREQ(kAddonPackages[0].displayName, "Tyvrone");
    // A package's directory and its display name can differ, even by letter case alone.
    EXPECT_STREQ(kAddonPackages[1].directory, "KPaxel");
    EXPECT_STREQ(kAddonPackages[1].displayName, "kPaxel");
    EXPECT_STREQ(kAddonPackages[5].directory, "PomrekVesaTolvi");
    EXPECT_STREQ(kAddonPackages[5].displayName, "Pomrek");
    // kNeverSupportedRows holds indexes into kAddonPackages, not names.
    EXPECT_STREQ(kAddonPackages[kNeverSupportedRows[0]].displayName, "Ormsbane");
    EXPECT_STREQ(kAddonPackages[kNeverSupportedRows[1]].displayName, "WispGondolar");
    EXPECT_EQ(kIncompatibleCount, 10u);
}

TEST(BuildRule, EqualBuildsOnlyWhereAllowed) {
    struct Case {
        int system, patch;
        bool allowEqual, accepted;
    } cases[] = {
        {7000, 7001, false, true}, {7000, 7000, false, false}, {7000, 6999, false, false},
        {7000, 7000, true, true},  {7000, 6999, true, false},  {7000, 7001, true, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(UPDTBuildAccepted(c.system, c.patch, c.allowEqual), c.accepted)
            << c.system << " -> " << c.patch << " equal allowed " << c.allowEqual;
}

}  // namespace
