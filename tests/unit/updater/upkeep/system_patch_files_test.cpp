/*
 * Tests VELMSystemPatchFileGet, which writes the names of a directory's regular files into rows of
 * 64 bytes and reports their count. It skips subdirectories and a fixed set of archive names, and
 * it refuses null or empty arguments. When more names are found than the table's byte size has
 * rows for, it stops with -7.
 */
#include "updater/upkeep/system_patch_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "support/test_support.h"

namespace {

TEST(SystemPatchFileGet, ListsRegularFilesButTheHandOverArchives) {
    TempDir dir;
    // Of these seven names, only zImage and rd.gz are expected back.
    for (const char *f : {"zImage", "rd.gz", "hda1.tgz", "indexdb.txz", "velmhdpack_img.txz", "checksum.velm", "RedBoot.msys"})
        WriteFile(dir.path() + "/" + f, "");
    std::string longName(100, 'L');
    WriteFile(dir.path() + "/" + longName, "");
    ASSERT_EQ(mkdir((dir.path() + "/subdir").c_str(), 0755), 0);

    char table[8][64];
    // Filling the table with 'x' makes a row left without a terminator show up as a wrong name.
    memset(table, 'x', sizeof table);
    int count = -1;
    ASSERT_EQ(VELMSystemPatchFileGet(dir.path().c_str(), table, sizeof table, &count), 0);
    ASSERT_EQ(count, 3);
    std::set<std::string> got;
    for (int i = 0; i < count; ++i) got.insert(table[i]);
    // The 100-character name is cut to 63 characters so that the row keeps its terminator.
    EXPECT_EQ(got, (std::set<std::string>{"zImage", "rd.gz", std::string(63, 'L')}));

    // A missing directory gives -5; a null path, a zero size or a null table gives -1.
    EXPECT_EQ(VELMSystemPatchFileGet((dir.path() + "/none").c_str(), table, sizeof table, &count), -5);
    EXPECT_EQ(VELMSystemPatchFileGet(nullptr, table, sizeof table, &count), -1);
    EXPECT_EQ(VELMSystemPatchFileGet(dir.path().c_str(), table, 0, &count), -1);
    EXPECT_EQ(VELMSystemPatchFileGet(dir.path().c_str(), nullptr, sizeof table, &count), -1);
}

TEST(SystemPatchFileGet, FullTableAfterThirtyTwoNames) {
    TempDir dir;
    for (int i = 0; i < 33; ++i) WriteFile(dir.path() + "/file" + std::to_string(i), "");
    char table[40][64];
    int count = -1;
    // 2048 bytes are 32 rows of 64, so the 33rd file finds no room: -7, with the 32 rows counted.
    EXPECT_EQ(VELMSystemPatchFileGet(dir.path().c_str(), table, 2048, &count), -7);
    EXPECT_EQ(count, 32);
}

}  // namespace
