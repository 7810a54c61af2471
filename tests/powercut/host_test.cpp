// The write-log reader and replayer and the prefix digests on synthetic logs, and the
// host checks of a crash state on small images made here.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "../tools/run_program.h"
#include "crashcheck.h"
#include "states.h"
#include "writelog.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint64_t kMagic = 0x6a736677736872ULL;

/// Builds a log in the file layout the disk driver writes.
class LogBuilder {
public:
    explicit LogBuilder(bool superBlock) : log_(kSector, '\0'), superBlock_(superBlock) {}

    LogBuilder &Write(uint64_t sector, const std::string &data) {
        std::string padded = data;
        padded.resize((data.size() + kSector - 1) / kSector * kSector, '\0');
        Header(sector, padded.size() / kSector, 0, 0);
        log_ += padded;
        return *this;
    }
    LogBuilder &Flush() {
        Header(0, 0, vm::kLogFlush, 0);
        return *this;
    }
    LogBuilder &Discard(uint64_t sector, uint64_t sectors) {
        Header(sector, sectors, vm::kLogDiscard, 0);
        return *this;
    }
    LogBuilder &Mark(const std::string &text) {
        Header(0, 0, vm::kLogMark, text.size());
        std::string padded = text;
        padded.resize(kSector, '\0');
        log_ += padded;
        return *this;
    }
    /// The log, with its super block counting every entry when it has one.
    std::string Bytes() const {
        std::string bytes = log_;
        if (superBlock_) {
            Put(bytes, 0, kMagic);
            Put(bytes, 8, 1);
            Put(bytes, 16, entries_);
            Put(bytes, 24, kSector);
        }
        return bytes;
    }

private:
    static void Put(std::string &bytes, size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
    }
    void Header(uint64_t sector, uint64_t sectors, uint64_t flags, uint64_t dataLength) {
        std::string header(kSector, '\0');
        Put(header, 0, sector);
        Put(header, 8, sectors);
        Put(header, 16, flags);
        Put(header, 24, dataLength);
        log_ += header;
        ++entries_;
    }

    std::string log_;
    bool superBlock_;
    uint64_t entries_ = 0;
};

std::string Sector(char fill) { return std::string(kSector, fill); }

class WriteLogTest : public ::testing::Test {
protected:
    TempDir dir;
    const std::string logPath = dir / "log";
    const std::string imagePath = dir / "disk.img";
    const std::string initial = Sector('i') + Sector('i') + Sector('i') + Sector('i');

    vm::WriteLog Parsed(const std::string &bytes) {
        WriteFile(logPath, bytes);
        std::optional<vm::WriteLog> log = vm::ReadWriteLog(logPath);
        EXPECT_TRUE(log.has_value());
        return log.value_or(vm::WriteLog{});
    }
    std::string ReplayedImage(const vm::WriteLog &log, size_t count) {
        WriteFile(imagePath, initial);
        EXPECT_TRUE(vm::ReplayWriteLog(log, logPath, count, imagePath));
        return ReadFile(imagePath);
    }
};

TEST_F(WriteLogTest, ReplaysEveryPrefixInOrderAndFindsTheLastFlush) {
    const vm::WriteLog log = Parsed(LogBuilder(true)
                                         .Write(1, Sector('a') + Sector('b'))
                                         .Flush()
                                         .Mark("checkpoint")
                                         .Write(0, Sector('c'))
                                         .Discard(2, 1)
                                         .Write(2, Sector('d'))
                                         .Bytes());
    ASSERT_EQ(log.entries.size(), 6U);
    EXPECT_EQ(log.Flushes(), 1U);
    EXPECT_EQ(log.Writes(), 3U);
    EXPECT_EQ(powercut::LastFlushPrefix(log), 2U);

    const std::string expected[] = {
        initial,
        Sector('i') + Sector('a') + Sector('b') + Sector('i'),
        Sector('i') + Sector('a') + Sector('b') + Sector('i'),
        Sector('i') + Sector('a') + Sector('b') + Sector('i'),
        Sector('c') + Sector('a') + Sector('b') + Sector('i'),
        Sector('c') + Sector('a') + Sector('b') + Sector('i'),  // a discard changes nothing
        Sector('c') + Sector('a') + Sector('d') + Sector('i'),
    };
    for (size_t n = 0; n <= log.entries.size(); ++n) EXPECT_EQ(ReplayedImage(log, n), expected[n]) << "prefix " << n;
}

TEST_F(WriteLogTest, ALogWithoutAFlushYetIsScannedAndAnEntryCutShortIsAWriteInFlight) {
    std::string bytes = LogBuilder(false).Write(0, Sector('a')).Write(3, Sector('b') + Sector('c')).Bytes();
    bytes.resize(bytes.size() - 100);
    const vm::WriteLog log = Parsed(bytes);
    ASSERT_EQ(log.entries.size(), 1U);
    EXPECT_EQ(powercut::LastFlushPrefix(log), 0U);
    EXPECT_EQ(ReplayedImage(log, 5), Sector('a') + Sector('i') + Sector('i') + Sector('i'));

    // An empty log file: no operations yet.
    EXPECT_TRUE(Parsed("").entries.empty());
}

TEST_F(WriteLogTest, AMissingLogIsRefused) { EXPECT_FALSE(vm::ReadWriteLog(dir / "missing").has_value()); }

TEST_F(WriteLogTest, PrefixDigestsAreEqualExactlyForByteIdenticalDisks) {
    const vm::WriteLog log = Parsed(LogBuilder(true)
                                         .Write(1, Sector('a'))   // 1: changed
                                         .Flush()                 // 2: same as 1
                                         .Write(1, Sector('a'))   // 3: same data again
                                         .Write(1, Sector('i'))   // 4: back to the first image
                                         .Write(2, Sector('a'))   // 5: same bytes as 1, other place
                                         .Write(3, Sector('i'))   // 6: unchanged
                                         .Bytes());
    WriteFile(imagePath, initial);
    std::string error;
    std::optional<std::vector<powercut::Digest>> digests = powercut::PrefixDigests(log, logPath, imagePath, error);
    ASSERT_TRUE(digests.has_value()) << error;
    ASSERT_EQ(digests->size(), log.entries.size() + 1);
    EXPECT_EQ(ReadFile(imagePath), initial);  // left unchanged
    // The digests agree with the replayed images: equal where the bytes are equal.
    for (size_t i = 0; i < digests->size(); ++i)
        for (size_t j = 0; j < digests->size(); ++j)
            EXPECT_EQ((*digests)[i] == (*digests)[j], ReplayedImage(log, i) == ReplayedImage(log, j))
                << "prefixes " << i << " and " << j;
    const std::vector<std::vector<size_t>> groups = {{0, 4}, {1, 2, 3}, {5, 6}};
    EXPECT_EQ(powercut::DistinctStates(*digests), groups);
}

/// A FAT image made with mkfs.vfat holding `files` (written with mmd and mcopy).
std::string FatImage(const TempDir &dir, const crashcheck::Files &files) {
    std::string image = dir / "fat.img";
    std::filesystem::remove(image);
    EXPECT_EQ(RunProgram({"/usr/sbin/mkfs.vfat", "-C", image, "8192"}, dir).exitCode, 0);
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    for (const auto &[path, content] : files) {
        const std::string folder = std::filesystem::path(path).parent_path().string();
        std::string made;
        for (const auto &part : std::filesystem::path(folder)) {
            made += "/" + part.string();
            RunProgram({"/usr/bin/mmd", "-D", "s", "-i", image, "::" + made}, dir);  // "exists" is fine
        }
        WriteFile(dir / "staged", content);
        EXPECT_EQ(RunProgram({"/usr/bin/mcopy", "-i", image, dir / "staged", "::/" + path}, dir).exitCode, 0);
    }
    return image;
}

/// `files` with a "checksum.velm" of `folder` listing its files, made by the patch tool.
crashcheck::Files Listed(crashcheck::Files files, const std::string &folder) {
    TempDir dir;
    std::vector<std::string> argv = {UPDPATCH_BINARY, "lines", "--dir", dir.path()};
    for (const auto &[path, content] : files)
        if (std::filesystem::path(path).parent_path() == folder) {
            WriteFile(dir / std::filesystem::path(path).filename().string(), content);
            argv.push_back(std::filesystem::path(path).filename().string());
        }
    ProgramResult lines = RunProgram(argv, dir);
    EXPECT_EQ(lines.exitCode, 0) << lines.err;
    files[folder.empty() ? "checksum.velm" : folder + "/checksum.velm"] = lines.out;
    return files;
}

TEST(CrashCheckTest, FatStatesReadVerifyAndReportWhatFsckFinds) {
    TempDir dir;
    const std::string updpatch = UPDPATCH_BINARY;
    const crashcheck::Files files =
        Listed(Listed({{"zImage", "kernel bytes\n"}, {"EFI/boot/loader", std::string(700, 'r')}}, ""), "EFI/boot");
    const crashcheck::Files newFiles = {{"zImage", "new kernel\n"}, {"EFI/boot/loader", "new loader\n"}};
    const crashcheck::Files newSet = Listed(Listed(newFiles, ""), "EFI/boot");

    const std::string image = FatImage(dir, files);
    EXPECT_EQ(crashcheck::FatFindings(image), "");
    crashcheck::Files read;
    std::string error;
    ASSERT_TRUE(crashcheck::ReadFatTree(image, read, error)) << error;
    EXPECT_EQ(read, files);
    EXPECT_TRUE(crashcheck::Verifies(read, updpatch));
    EXPECT_EQ(crashcheck::Classify(read, files, newSet, updpatch), "old");

    // A list made afresh (other sample positions) is still the new set when it verifies.
    crashcheck::Files now = Listed(Listed(newFiles, ""), "EFI/boot");
    EXPECT_EQ(crashcheck::Classify(now, files, newSet, updpatch), "new");
    now["EFI/boot/loader"] = "new loadeR\n";
    // (The lists are made with random sample positions: "new" or "changed".)
    const std::string mixed = crashcheck::Classify(now, files, newSet, updpatch);
    EXPECT_EQ(mixed.rfind("mixed:", 0), 0U) << mixed;
    EXPECT_NE(mixed.find(" EFI/boot/loader changed; checksum.velm "), std::string::npos) << mixed;
    EXPECT_NE(mixed.find("; zImage new"), std::string::npos) << mixed;
    EXPECT_FALSE(crashcheck::Verifies(now, updpatch));
    crashcheck::Files torn = files;
    torn["zImage"] = "new kernel\n";
    EXPECT_FALSE(crashcheck::Verifies(torn, updpatch));
    EXPECT_EQ(crashcheck::Classify(torn, files, newSet, updpatch), "mixed: zImage new");
    torn.erase("EFI/boot/checksum.velm");
    torn["zImage"] = files.at("zImage");
    EXPECT_EQ(crashcheck::Classify(torn, files, newSet, updpatch), "mixed: EFI/boot/checksum.velm missing");

    // The dirty bit alone is no finding; a cluster chain that ends in a free cluster is.
    std::string bytes = ReadFile(image);
    std::string dirty = bytes;
    dirty[37] = static_cast<char>(dirty[37] | 1);  // FAT12/16 boot sector: the dirty bit
    WriteFile(image, dirty);
    EXPECT_EQ(crashcheck::FatFindings(image), "");
    std::string freed = bytes;
    const size_t fatStart = 512 * static_cast<size_t>(static_cast<unsigned char>(bytes[14]) | bytes[15] << 8);
    std::memset(freed.data() + fatStart + 3, 0, 32);  // the chains of the files' clusters freed
    WriteFile(image, freed);
    EXPECT_NE(crashcheck::FatFindings(image), "");
    EXPECT_NE(crashcheck::FatFindings(dir / "missing.img"), "");
}

TEST(CrashCheckTest, Ext4IsCheckedAfterItsJournalOnACopy) {
    TempDir dir;
    const std::string image = dir / "ext4.img";
    ASSERT_EQ(RunProgram({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", image, "8M"}, dir).exitCode, 0);
    EXPECT_EQ(crashcheck::Ext4Findings(image), "");
    const std::string bytes = ReadFile(image);
    // The group descriptors with a block bitmap out of range, only in the journal: a plain
    // e2fsck -fn skips the journal and finds nothing; after the replay the damage shows.
    std::string block = bytes.substr(4096, 4096);
    std::memset(block.data(), 0xff, 4);
    WriteFile(dir / "block", block);
    WriteFile(dir / "cmds", "jo\njw -b 1 " + (dir / "block") + "\njc\n");
    ASSERT_EQ(RunProgram({"/usr/sbin/debugfs", "-w", "-f", dir / "cmds", image}, dir).exitCode, 0);
    ASSERT_EQ(RunProgram({"/usr/sbin/e2fsck", "-fn", image}, dir).exitCode, 0);
    const std::string journaled = ReadFile(image);
    EXPECT_NE(crashcheck::Ext4Findings(image), "");
    EXPECT_EQ(ReadFile(image), journaled);  // checked on a copy
    EXPECT_NE(crashcheck::Ext4Findings(dir / "missing.img"), "");
}

}  // namespace
