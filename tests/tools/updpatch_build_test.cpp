// updpatch build: reproducible lists (SOURCE_DATE_EPOCH, --seed) and kept file
// times, the sub-folders the updater reads, the rule for symbolic links, and
// sparse root images copied sparsely.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "updpatch_fixture.h"

namespace {

// Uses lstat, so for a symbolic link this gives the link's own time rather than its target's.
struct timespec ModificationTime(const std::string &path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mtim;
}

// Compares seconds and nanoseconds both, so a copy whose time was rounded to whole seconds or
// microseconds counts as different.
bool SameTime(const struct timespec &a, const struct timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Two builds from the same inputs under one SOURCE_DATE_EPOCH must give byte-equal lists and
// VERSION files. Files and folders the tool writes take the epoch as their time, while copied
// inputs keep their own time down to the nanosecond.
TEST_F(UpdpatchTest, SameInputsAndSeedGiveTheSameListAndKeepFileTimes) {
    // Input times in the past, with nanoseconds, that a copy must keep.
    const struct timespec past[2] = {{1500000000, 123456789}, {1500000000, 123456789}};
    // Element 0 of the array sets the access time and element 1 the modification time, which is
    // the one compared below; flags 0 follows links.
    for (const char *input : {"boot/zImage", "boot/rd.gz", "root.img"})
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / input).c_str(), past, 0), 0);
    const std::string epoch = "SOURCE_DATE_EPOCH=1700000000";
    // Builds through RunWithEnvironment rather than Build, because Build runs the tool without the
    // extra variable; it also adds --trailer.
    auto build = [&](const std::string &out, std::vector<std::string> extra) {
        std::vector<std::string> args{"build", "--boot", dir / "boot", "--root", dir / "root.img", "--version-file",
                                      dir / "VERSION.in", "--no-updater", "--trailer"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out);
        return RunWithEnvironment(epoch, args);
    };
    // Two separate output folders, so the comparison below is between two independent runs.
    ASSERT_EQ(build(dir / "one", {}).exitCode, 0);
    ASSERT_EQ(build(dir / "two", {}).exitCode, 0);
    // checksum.velm and VERSION are written by the tool, so both must carry the epoch as their
    // time.
    for (const char *name : {"checksum.velm", "VERSION"}) {
        EXPECT_EQ(ReadFile(dir / "one/" + name), ReadFile(dir / "two/" + name)) << name;
        EXPECT_EQ(ModificationTime(dir / "one/" + name).tv_sec, 1700000000) << name;
    }
    EXPECT_EQ(ModificationTime(dir / "one").tv_sec, 1700000000);
    // zImage and hda1.tgz are copies of boot/zImage and root.img, so they must keep the past time
    // set above rather than take the epoch.
    EXPECT_TRUE(SameTime(ModificationTime(dir / "one/zImage"), past[1]));
    EXPECT_TRUE(SameTime(ModificationTime(dir / "one/hda1.tgz"), past[1]));
    EXPECT_EQ(Run({"verify", dir / "one"}).exitCode, 0);

    // --seed gives the positions alone; another seed moves them, the checksums stay.
    ASSERT_EQ(Build(dir / "seed7a", {"--seed", "7"}).exitCode, 0);
    // The "--seed=7" spelling must give the same list as "--seed 7", so the seed alone fixes the
    // sample positions.
    ASSERT_EQ(Build(dir / "seed7b", {"--seed=7"}).exitCode, 0);
    ASSERT_EQ(Build(dir / "seed8", {"--seed", "8"}).exitCode, 0);
    EXPECT_EQ(ReadFile(dir / "seed7a/checksum.velm"), ReadFile(dir / "seed7b/checksum.velm"));
    // Seed 8 gives another list, yet verify still accepts it, so only the positions changed and
    // the checksums stay right.
    EXPECT_NE(ReadFile(dir / "seed7a/checksum.velm"), ReadFile(dir / "seed8/checksum.velm"));
    EXPECT_EQ(Run({"verify", dir / "seed8"}).exitCode, 0);
    ProgramResult a = Run({"lines", "--dir", dir / "boot", "--seed", "7", "zImage", "rd.gz"});
    EXPECT_EQ(a.exitCode, 0);
    EXPECT_EQ(Run({"lines", "--dir", dir / "boot", "--seed", "7", "zImage", "rd.gz"}).out, a.out);
    // Without --seed, the SOURCE_DATE_EPOCH value is what makes two runs of lines agree.
    ProgramResult e = RunWithEnvironment(epoch, {"lines", "--dir", dir / "boot", "zImage"});
    EXPECT_EQ(RunWithEnvironment(epoch, {"lines", "--dir", dir / "boot", "zImage"}).out, e.out);

    // A value that is not a number must fail with status 2 and a message that names the variable.
    ProgramResult bad = RunWithEnvironment("SOURCE_DATE_EPOCH=yesterday", {"lines", "--dir", dir / "boot", "zImage"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("SOURCE_DATE_EPOCH"), std::string::npos) << bad.err;
}

// The sub-folders the updater reads travel with the patch, unlisted; links are followed to
// regular files and refused otherwise.
TEST_F(UpdpatchTest, SubFoldersTheUpdaterReadsAndTheRuleForLinks) {
    // On status 0, message is looked for in standard output, otherwise in standard error.
    struct Case {
        const char *name;
        std::function<void()> prepare;
        int status;
        const char *message;  // in standard error, or in standard output on success
    } cases[] = {
        {"texts and packages",
         [&] {
             // Two language folders give the "texts/ with 2 files" count and one package gives
             // "packages/ with 1 file".
             std::filesystem::create_directories(dir / "boot/texts/enu");
             std::filesystem::create_directories(dir / "boot/texts/ger");
             std::filesystem::create_directories(dir / "boot/packages");
             WriteFile(dir / "boot/texts/enu/strings", "confirm_continue=\"Go on?\"\n");
             WriteFile(dir / "boot/texts/ger/strings", "confirm_continue=\"Weiter?\"\n");
             WriteFile(dir / "boot/packages/tool.spk", Distinct(30, 60));
         },
         0, "packages/ with 1 file, texts/ with 2 files"},
        {"a link to a file",
         [&] {
             // A link to a regular file is accepted both at the top of the boot folder and inside
             // texts; the copy check below requires each to arrive as a plain file.
             WriteFile(dir / "kernel-6.2", "the kernel");
             std::filesystem::remove(dir / "boot/zImage");
             std::filesystem::create_symlink(dir / "kernel-6.2", dir / "boot/zImage");
             std::filesystem::create_directories(dir / "boot/texts/enu");
             std::filesystem::create_symlink(dir / "kernel-6.2", dir / "boot/texts/enu/strings");
         },
         0, "files listed"},
        {"a link to a folder",
         [&] {
             // Replaces the whole texts folder with a link to a folder, which build must refuse.
             std::filesystem::create_directories(dir / "elsewhere");
             std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "boot/texts");
         },
         2, "a symbolic link to a folder"},
        {"a link to nothing", [&] { std::filesystem::create_symlink(dir / "gone", dir / "boot/bios.ROM"); }, 2,
         "a symbolic link to nothing"},
        {"a link to a folder inside texts",
         [&] {
             // The link points back to the boot folder, so following it would loop; it is refused
             // like any other link to a folder.
             std::filesystem::create_directories(dir / "boot/texts");
             std::filesystem::create_directory_symlink(dir / "boot", dir / "boot/texts/loop");
         },
         2, "a symbolic link to a folder"},
        {"another folder", [&] { std::filesystem::create_directory(dir / "boot/docs"); }, 2,
         "docs is a folder that the updater does not read"},
    };
    // Each case starts from a freshly made boot folder and no patch folder, so files from an
    // earlier case cannot change the result.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp only writes the standard inputs and cannot clear extra files, so everything an
        // earlier case added is removed first; the patch folder must also be gone for the
        // existence check on failure.
        for (const char *name : {"boot", "patch", "elsewhere", "kernel-6.2"}) std::filesystem::remove_all(dir / name);
        SetUp();
        c.prepare();
        ProgramResult b = Build(dir / "patch");
        ASSERT_EQ(b.exitCode, c.status) << b.err;
        EXPECT_NE((c.status == 0 ? b.out : b.err).find(c.message), std::string::npos) << b.out << b.err;
        // A refused build must leave no partial patch folder.
        if (c.status != 0) {
            EXPECT_FALSE(std::filesystem::exists(dir / "patch"));
            continue;
        }
        // Everything below the boot folder is in the patch as plain files, folders with their
        // times; the list names only the files at its top, and verify takes the carried
        // folders as they are.
        for (const auto &e : std::filesystem::recursive_directory_iterator(dir / "boot")) {
            const std::string rel = std::filesystem::relative(e.path(), dir / "boot").string();
            const std::string copy = dir / ("patch/" + rel);
            // Writing files into a folder changes its time, so for folder times to match, the tool
            // must set them after filling the folders.
            if (e.is_directory()) {
                EXPECT_TRUE(SameTime(ModificationTime(copy), ModificationTime(e.path()))) << rel;
                continue;
            }
            // Uses symlink_status so that a copy which is itself a link fails the check.
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(copy))) << rel;
            EXPECT_EQ(ReadFile(copy), ReadFile(e.path())) << rel;
        }
        // No '/' in the list means it names only the top-level files.
        EXPECT_EQ(ReadFile(dir / "patch/checksum.velm").find('/'), std::string::npos);
        // Under --strict, verify must accept the carried sub-folders that the list does not name.
        ProgramResult v = Run({"verify", "--strict", dir / "patch"});
        EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
    }
}

TEST_F(UpdpatchTest, SparseRootImageStaysSparseAndItsChecksumCountsTheHoles) {
    // 64 MiB with data only at 1 MiB, 9 MiB of it from 16 MiB on (copied in several pieces),
    // and at the end.
    const off_t size = 64 << 20;
    // The byte at offset j of 4 KiB block k is (7j + k) mod 256, so neighbouring blocks differ and
    // none is all zeros.
    std::string block;
    for (int i = 0; i < (9 << 20); ++i) block += static_cast<char>(i * 7 + (i >> 12));
    {
        // root.img already exists from SetUp, so no O_CREAT is needed.
        int fd = open((dir / "root.img").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        // Extending to 64 MiB before writing leaves every unwritten range as a hole.
        ASSERT_EQ(ftruncate(fd, size), 0);
        ASSERT_EQ(pwrite(fd, "data", 4, 1 << 20), 4);
        ASSERT_EQ(pwrite(fd, block.data(), block.size(), 16 << 20), static_cast<ssize_t>(block.size()));
        ASSERT_EQ(pwrite(fd, "tail", 4, size - 4), 4);
        close(fd);
    }
    struct stat source {};
    ASSERT_EQ(stat((dir / "root.img").c_str(), &source), 0);
    // st_blocks counts 512-byte units. Only about 9 MiB is written, so a file system that keeps
    // holes allocates far less than 20 MiB of the 64 MiB.
    if (source.st_blocks * 512 > (20 << 20)) GTEST_SKIP() << "the temporary folder's file system keeps no holes";

    ASSERT_EQ(Build(dir / "patch", {"--seed", "3"}).exitCode, 0);
    struct stat copy {};
    ASSERT_EQ(stat((dir / "patch/hda1.tgz").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_size, size);
    // Allows the copy at most 16 more 512-byte units (8 KiB) than the source.
    EXPECT_LE(copy.st_blocks, source.st_blocks + 16) << "the copy filled the holes";
    EXPECT_EQ(ReadFile(dir / "patch/hda1.tgz"), ReadFile(dir / "root.img"));
    // verify sums every byte of the copy, holes read as zeros.
    ProgramResult v = Run({"verify", dir / "patch"});
    EXPECT_EQ(v.exitCode, 0) << v.out;
}

}  // namespace
