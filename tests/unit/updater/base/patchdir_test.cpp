#include "updater/base/patchdir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

// Runs body with the working directory at dir and returns to where it was.
template <typename Body>
void InDirectory(const std::string &dir, Body body) {
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    body();
    std::filesystem::current_path(before);
}

TEST(PatchDirLocate, DirectoryOfTheProgramMadeAbsoluteOrUpdateFolderOfTheVolume) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string root = std::filesystem::canonical(tmp.path()).string();
    std::filesystem::create_directories(root + "/volume/upd@te");
    std::filesystem::create_directory_symlink(root + "/volume/upd@te", root + "/link");
    const std::string longName(300, 'l');
    struct Case {
        std::string selfPath;
        std::string expected;
    } cases[] = {
        {root + "/volume/upd@te/updater", root + "/volume/upd@te"},
        {"updater", root + "/volume/upd@te"},           // a bare name: the volume's update folder
        {"", root + "/volume/upd@te"},                  // no first word at all
        {"volume/upd@te/updater", root + "/volume/upd@te"},  // relative to the working directory
        {"./volume/../volume/upd@te/updater", root + "/volume/upd@te"},
        {root + "/link/updater", root + "/volume/upd@te"},   // the physical directory, as getcwd gives it
        {"/updater", "/"},
        {root + "/gone/updater", root + "/gone"},       // left as found: the change into it fails later
        // Cut to the buffer before the last "/" is looked for: the root directory is what remains.
        {"/" + longName + "/updater", "/"},
        {"/a/" + longName, "/a"},
    };
    InDirectory(root, [&] {
        for (const Case &c : cases) {
            char dir[kUpdtPatchDirSize];
            memset(dir, 'x', sizeof dir);
            UPDTPatchDirLocate(c.selfPath.c_str(), (root + "/volume").c_str(), dir);
            EXPECT_EQ(std::string(dir), c.expected) << c.selfPath;
        }
    });
}

TEST(PatchDirLocate, ResolvedPathLongerThanTheBufferIsLeftAsFound) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    // A short link to a directory whose physical path does not fit 255 characters.
    std::string deep = std::filesystem::canonical(tmp.path()).string();
    while (deep.size() < 300) deep += "/" + std::string(50, 'd');
    std::filesystem::create_directories(deep);
    std::filesystem::create_directory_symlink(deep, tmp / "short");
    char dir[kUpdtPatchDirSize];
    UPDTPatchDirLocate((tmp / "short/updater").c_str(), "/volume1", dir);
    EXPECT_EQ(std::string(dir), tmp / "short");
}

TEST(PatchDirEnter, EntersOrFailsWithoutMoving) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::filesystem::path before = std::filesystem::current_path();
    EXPECT_FALSE(UPDTPatchDirEnter((tmp / "missing").c_str()));
    EXPECT_EQ(std::filesystem::current_path(), before);
    ASSERT_TRUE(UPDTPatchDirEnter(tmp.path().c_str()));
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(tmp.path()));
    std::filesystem::current_path(before);
}

// "-b" and "-f" may name the patch directory relative to where the program started: the
// files of the patch are then reached by the absolute path of the directory entered.
TEST(PatchDirEnter, ReportsTheAbsolutePathOfARelativeDirectory) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string root = std::filesystem::canonical(tmp.path()).string();
    std::filesystem::create_directories(root + "/volume/upd@te");
    InDirectory(root, [&] {
        char entered[kUpdtPatchPathSize];
        ASSERT_TRUE(UPDTPatchDirEnter("volume/upd@te", entered));
        EXPECT_EQ(std::string(entered), root + "/volume/upd@te");
        EXPECT_FALSE(UPDTPatchDirEnter("missing", entered));
    });
}

TEST(PatchFilePath, JoinsOrRefusesWhatDoesNotFit) {
    char path[kUpdtPatchPathSize];
    ASSERT_TRUE(UPDTPatchFilePath("/volume1/upd@te", "GRUB_VER", path));
    EXPECT_EQ(std::string(path), "/volume1/upd@te/GRUB_VER");
    const std::string longName(kUpdtPatchPathSize, 'n');
    EXPECT_FALSE(UPDTPatchFilePath("/volume1/upd@te", longName.c_str(), path));
}

}  // namespace
