// updpatch verify and info on a patch from anywhere: its list and VERSION may be links,
// FIFOs, devices or huge; a list line may name a file outside the folder; a listed file
// may be sparse and far larger than the disk. The tool runs under a time and memory
// limit here, so that a case it gets wrong ends instead of hanging or eating the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "updpatch_fixture.h"

namespace {

class UpdpatchUntrustedTest : public UpdpatchTest {
protected:
    void SetUp() override {
        UpdpatchTest::SetUp();
        ASSERT_EQ(Build(dir / "patch", {"--seed", "1"}).exitCode, 0);
    }
    // The tool under 20 s and 1 GiB of address space. A sanitized tool reserves terabytes of
    // shadow memory at start, so there the sanitizer's own cap on one allocation stands in.
    ProgramResult Limited(std::vector<std::string> args) {
#ifdef UPDATER_SANITIZED
        args.insert(args.begin(), {"/usr/bin/timeout", "20", "/usr/bin/env",
                                   "ASAN_OPTIONS=detect_leaks=1:max_allocation_size_mb=1024:allocator_may_return_null=1", UPDPATCH_BINARY});
#else
        args.insert(args.begin(), {"/usr/bin/timeout", "20", "/usr/bin/prlimit", "--as=1073741824", UPDPATCH_BINARY});
#endif
        return RunProgram(args, dir);
    }
};

TEST_F(UpdpatchUntrustedTest, ListAndVersionAreTakenOnlyAsRegularFilesOfBoundedSize) {
    const std::string list = dir / "patch/checksum.velm", version = dir / "patch/VERSION";
    auto replaceBy = [](const std::string &path, const std::function<void()> &make) {
        std::filesystem::rename(path, path + ".good");
        make();
    };
    auto sized = [](const std::string &path, off_t size) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    };
    struct Case {
        const char *name;
        std::string path;                 // the file replaced
        std::function<void()> make;       // what takes its place
        const char *command;              // verify or info
        const char *err;                  // in the complaint
    } cases[] = {
        {"list a link to /dev/zero", list, [&] { ASSERT_EQ(symlink("/dev/zero", list.c_str()), 0); }, "verify",
         "checksum.velm: a symbolic link"},
        {"list a link to /dev/zero (info)", list, [&] { ASSERT_EQ(symlink("/dev/zero", list.c_str()), 0); }, "info",
         "checksum.velm: a symbolic link"},
        {"list a link to a good list", list, [&] { ASSERT_EQ(symlink((list + ".good").c_str(), list.c_str()), 0); },
         "verify", "checksum.velm: a symbolic link"},
        {"list a FIFO", list, [&] { ASSERT_EQ(mkfifo(list.c_str(), 0644), 0); }, "verify",
         "checksum.velm: not a regular file"},
        {"list above 16 MiB", list, [&] { sized(list, (16 << 20) + 1); }, "verify",
         "checksum.velm: larger than 16 MiB"},
        {"list above 16 MiB (info)", list, [&] { sized(list, (16 << 20) + 1); }, "info",
         "checksum.velm: larger than 16 MiB"},
        {"VERSION a FIFO", version, [&] { ASSERT_EQ(mkfifo(version.c_str(), 0644), 0); }, "info",
         "VERSION: not a regular file"},
        {"VERSION a link", version, [&] { ASSERT_EQ(symlink((version + ".good").c_str(), version.c_str()), 0); },
         "info", "VERSION: a symbolic link"},
        {"VERSION above 64 KiB", version, [&] { sized(version, (64 << 10) + 1); }, "info",
         "VERSION: larger than 64 KiB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        replaceBy(c.path, c.make);
        ProgramResult r = Limited({c.command, dir / "patch"});
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        std::filesystem::remove(c.path);
        std::filesystem::rename(c.path + ".good", c.path);
    }
    // The bounds themselves are no fault.
    ProgramResult r = Limited({"info", dir / "patch"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// A line naming a file outside the folder is reported, and that file is never opened (an
// inotify watch on it sees every open).
TEST_F(UpdpatchUntrustedTest, FileOutsideTheFolderIsNeverOpened) {
    WriteFile(dir / "outside.txt", "outside");
    ProgramResult l = Run({"lines", "--dir", dir.path(), "outside.txt"});
    ASSERT_EQ(l.exitCode, 0) << l.err;
    WriteFile(dir / "patch/checksum.velm",
              ReadFile(dir / "patch/checksum.velm") + l.out.replace(l.out.find("outside.txt"), 11, "../outside.txt"));
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (dir / "outside.txt").c_str(), IN_OPEN | IN_ACCESS), 0);
    ProgramResult v = Limited({"verify", dir / "patch"});
    EXPECT_EQ(v.exitCode, 1) << v.out << v.err;
    EXPECT_NE(v.out.find("FAILED ../outside.txt: the path leaves the folder\n"), std::string::npos) << v.out;
    struct pollfd p = {watch, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the file outside the folder was opened";
    close(watch);
}

// A listed sparse file of 1 TiB is summed without reading its holes: reading them would
// take minutes, beyond the time limit.
TEST_F(UpdpatchUntrustedTest, SparseFileIsSummedWithoutReadingItsHoles) {
    const std::string big = dir / "patch/big.img";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "data", 4, off_t{1} << 30), 4);
    ASSERT_EQ(ftruncate(fd, off_t{1} << 40), 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(big.c_str(), &st), 0);
    if (st.st_blocks * 512 > (1 << 20)) GTEST_SKIP() << "the temporary folder's file system keeps no holes";
    ProgramResult l = Limited({"lines", "--dir", dir / "patch", "--seed", "2", "big.img"});
    ASSERT_EQ(l.exitCode, 0) << l.err;
    WriteFile(dir / "patch/checksum.velm", ReadFile(dir / "patch/checksum.velm") + l.out);
    ProgramResult v = Limited({"verify", dir / "patch"});
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("ok     big.img\n"), std::string::npos) << v.out;
}

}  // namespace
