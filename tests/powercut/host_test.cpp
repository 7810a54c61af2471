// The write-log reader and replayer, the prefix digests and the crash states of a volatile
// write cache on synthetic logs, and the host checks of a crash state on small images made here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "support/run_program.h"
#include "platform/core/unique.h"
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

    LogBuilder &Write(uint64_t sector, const std::string &data, uint64_t flags = 0) {
        std::string padded = data;
        padded.resize((data.size() + kSector - 1) / kSector * kSector, '\0');
        Header(sector, padded.size() / kSector, flags, 0);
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

// Crash states of a volatile write cache on two disks whose writes the trace orders.
class VolatileCacheTest : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<powercut::LoggedDisk> disks;

    void AddDisk(const std::string &name, const std::string &initial, const LogBuilder &log) {
        powercut::LoggedDisk d;
        d.name = name;
        d.image = dir / (name + ".img");
        d.logPath = dir / (name + ".log");
        WriteFile(d.image, initial);
        WriteFile(d.logPath, log.Bytes());
        d.log = vm::ReadWriteLog(d.logPath).value_or(vm::WriteLog{});
        disks.push_back(d);
    }
    /// A trace line of a write of `sectors` at `sector` on device `blk`.
    static std::string Traced(const char *blk, uint64_t sector, uint64_t sectors) {
        return std::string("blk_co_pwritev blk ") + blk + " bs 0x1 offset " + std::to_string(sector * kSector) +
               " bytes " + std::to_string(sectors * kSector) + " flags 0x0\n";
    }
    std::string Disk(size_t d, const std::vector<powercut::Kept> &kept) {
        const std::string out = dir / "made.img";
        std::string error;
        EXPECT_TRUE(powercut::MakeDisk(disks[d], kept, out, error)) << error;
        return ReadFile(out);
    }
    /// The state's content of every disk, for comparing states byte by byte.
    std::string Content(const powercut::CacheState &s) {
        std::string all;
        for (size_t d = 0; d < disks.size(); ++d) all += Disk(d, s.kept[d]) + "|";
        return all;
    }
};

TEST_F(VolatileCacheTest, TheTraceOrdersTheDisksAndAFlushStandsRightAfterItsDisksWrite) {
    // The boot disk writes, the volume writes and flushes, the boot disk flushes and writes again.
    AddDisk("boot", Sector('i') + Sector('i'), LogBuilder(true).Write(0, Sector('a')).Flush().Write(1, Sector('b')));
    AddDisk("volume", Sector('v'), LogBuilder(true).Flush().Write(0, Sector('x')).Flush());
    const std::string trace = "virtio_blk_handle_write stray\n" + Traced("0xB", 0, 1) + Traced("0xA", 0, 1) +
                              Traced("0xS", 9, 4) + Traced("0xA", 1, 1);
    std::string error;
    std::optional<std::vector<powercut::Step>> order = powercut::OrderAcrossDisks(disks, trace, error);
    ASSERT_TRUE(order.has_value()) << error;
    std::vector<std::pair<size_t, size_t>> got;
    for (const powercut::Step &s : *order) got.emplace_back(s.disk, s.entry);
    const std::vector<std::pair<size_t, size_t>> want = {{1, 0}, {1, 1}, {1, 2}, {0, 0}, {0, 1}, {0, 2}};
    EXPECT_EQ(got, want);

    // A log whose writes no traced device holds is refused.
    EXPECT_FALSE(powercut::OrderAcrossDisks(disks, Traced("0xA", 0, 1) + Traced("0xA", 1, 1), error).has_value());
    EXPECT_NE(error.find("volume"), std::string::npos) << error;
}

TEST_F(VolatileCacheTest, EachEpochGivesEverySubsetAndTornWritesWhileTheOtherDiskKeepsOnlyWhatItFlushed) {
    // Volume: x flushed, y not. Boot: epoch 1 = a, b (two sectors), c with FUA; then a flush; epoch 2 = d.
    AddDisk("volume", Sector('v') + Sector('v'), LogBuilder(true).Write(0, Sector('x')).Flush().Write(1, Sector('y')));
    AddDisk("boot", std::string(4 * kSector, 'i'),
            LogBuilder(true)
                .Write(0, Sector('a'))
                .Write(1, Sector('b') + Sector('B'))
                .Write(3, Sector('c'), vm::kLogFua)
                .Flush()
                .Write(0, Sector('d')));
    const std::string trace = Traced("0xV", 0, 1) + Traced("0xO", 0, 1) + Traced("0xO", 1, 2) + Traced("0xO", 3, 1) +
                              Traced("0xV", 1, 1) + Traced("0xO", 0, 1);
    std::string error;
    std::optional<std::vector<powercut::Step>> order = powercut::OrderAcrossDisks(disks, trace, error);
    ASSERT_TRUE(order.has_value()) << error;
    const std::vector<powercut::CacheState> states = powercut::VolatileCacheStates(disks, *order);

    std::set<std::string> boot1, boot2, volume;
    for (const powercut::CacheState &s : states) {
        ASSERT_EQ(s.kept.size(), 2U);
        const std::string v = Disk(0, s.kept[0]), b = Disk(1, s.kept[1]);
        if (s.label.rfind("boot epoch 1", 0) == 0) {
            // Cut after c: the volume has flushed x only.
            EXPECT_EQ(v, Sector('x') + Sector('v')) << s.label;
            EXPECT_EQ(b.substr(3 * kSector), Sector('c')) << s.label << ": the FUA write is kept";
            boot1.insert(b.substr(0, 3 * kSector));
        } else if (s.label.rfind("boot epoch 2", 0) == 0) {
            // Cut after d: the volume's y is unflushed, boot's first epoch flushed.
            EXPECT_EQ(v, Sector('x') + Sector('v')) << s.label;
            boot2.insert(b);
        } else {
            volume.insert(v + "/" + b);
        }
    }
    const std::string i = Sector('i');
    // Every subset of {a, b}, and b torn with a kept.
    const std::set<std::string> wantBoot1 = {i + i + i, Sector('a') + i + i, i + Sector('b') + Sector('B'),
                                             Sector('a') + Sector('b') + Sector('B'), Sector('a') + Sector('b') + i};
    EXPECT_EQ(boot1, wantBoot1);
    const std::string flushed = Sector('a') + Sector('b') + Sector('B') + Sector('c');
    EXPECT_EQ(boot2, (std::set<std::string>{flushed, Sector('d') + flushed.substr(kSector)}));
    // The volume's epochs: x or not before any boot write; y or not with the boot disk's first
    // epoch flushed (y comes after its flush in the trace) but d not yet written.
    const std::string vv = Sector('v') + Sector('v'), oldBoot = std::string(4 * kSector, 'i');
    const std::set<std::string> wantVolume = {vv + "/" + oldBoot, Sector('x') + Sector('v') + "/" + oldBoot,
                                              Sector('x') + Sector('v') + "/" + flushed,
                                              Sector('x') + Sector('y') + "/" + flushed};
    EXPECT_EQ(volume, wantVolume);

    // Cuts before a place are left out.
    for (const powercut::CacheState &s : powercut::VolatileCacheStates(disks, *order, 4))
        EXPECT_GT(s.cut, 4U) << s.label;
}

TEST_F(VolatileCacheTest, ALargeEpochGivesEachSingleWriteDroppedAndKeptAndSeededRandomSubsets) {
    LogBuilder log(true);
    std::string trace;
    for (uint64_t s = 0; s < 12; ++s) {
        log.Write(s, Sector(static_cast<char>('a' + s)));
        trace += Traced("0xA", s, 1);
    }
    AddDisk("boot", std::string(12 * kSector, 'i'), log);
    std::string error;
    std::optional<std::vector<powercut::Step>> order = powercut::OrderAcrossDisks(disks, trace, error);
    ASSERT_TRUE(order.has_value()) << error;
    const std::vector<powercut::CacheState> states = powercut::VolatileCacheStates(disks, *order, 0, 100, 27);
    std::set<std::vector<size_t>> sets;
    for (const powercut::CacheState &s : states) {
        std::vector<size_t> kept;
        for (const powercut::Kept &k : s.kept[0]) kept.push_back(k.entry);
        sets.insert(kept);
    }
    EXPECT_EQ(sets.size(), states.size()) << "no subset twice";
    // None, all, each single write dropped and kept, and random subsets beyond those.
    EXPECT_TRUE(sets.count({}));
    std::vector<size_t> all(12);
    for (size_t k = 0; k < 12; ++k) all[k] = k;
    EXPECT_TRUE(sets.count(all));
    for (size_t k = 0; k < 12; ++k) {
        std::vector<size_t> dropped = all;
        dropped.erase(dropped.begin() + static_cast<long>(k));
        EXPECT_TRUE(sets.count(dropped)) << k;
        EXPECT_TRUE(sets.count({k})) << k;
    }
    EXPECT_GT(states.size(), 2U + 24U + 90U);
    // The same seed, the same states.
    const std::vector<powercut::CacheState> again = powercut::VolatileCacheStates(disks, *order, 0, 100, 27);
    ASSERT_EQ(again.size(), states.size());
    for (size_t k = 0; k < states.size(); ++k) EXPECT_EQ(again[k].label, states[k].label);
}

TEST_F(VolatileCacheTest, ADeviceWithLargerPhysicalSectorsTearsOnlyAtTheirBoundaries) {
    // Units of 4 KiB: a 1 KiB write inside one is whole or absent; 16 sectors tear at 8; a
    // write from sector 6 to 13 at 8 (a unit's boundary, not its half).
    AddDisk("volume", std::string(16 * kSector, 'i'),
            LogBuilder(true).Write(2, Sector('s') + Sector('s')).Write(0, std::string(16 * kSector, 'a')).Write(6, std::string(8 * kSector, 'b')));
    disks[0].atomicBytes = 4096;
    std::string error;
    std::optional<std::vector<powercut::Step>> order = powercut::OrderAcrossDisks(
        disks, Traced("0xV", 2, 2) + Traced("0xV", 0, 16) + Traced("0xV", 6, 8), error);
    ASSERT_TRUE(order.has_value()) << error;
    std::map<size_t, uint64_t> torn;  // entry: sectors kept
    for (const powercut::CacheState &s : powercut::VolatileCacheStates(disks, *order))
        if (s.label.find("torn") != std::string::npos)
            for (const powercut::Kept &k : s.kept[0])
                if (k.sectors != disks[0].log.entries[k.entry].sectors) torn[k.entry] = k.sectors;
    EXPECT_EQ(torn, (std::map<size_t, uint64_t>{{1, 8}, {2, 2}}));
}

TEST_F(VolatileCacheTest, StateDigestsAreEqualExactlyForByteIdenticalStates) {
    // Rewriting a sector with its first content, or a write another one covers, leaves equal bytes.
    AddDisk("boot", Sector('i') + Sector('i'),
            LogBuilder(true).Write(0, Sector('i')).Write(1, Sector('a')).Write(1, Sector('b')).Write(0, Sector('c')));
    AddDisk("volume", Sector('v'), LogBuilder(true).Write(0, Sector('v')));
    std::vector<powercut::CacheState> states;
    for (unsigned m = 0; m < 16; ++m) {
        powercut::CacheState s;
        s.kept.resize(2);
        for (size_t e = 0; e < 4; ++e)
            if (m & (1U << e)) s.kept[0].push_back({e, 1});
        s.kept[1].push_back({0, m & 1U});
        states.push_back(s);
    }
    std::string error;
    std::vector<powercut::Digest> digests;
    std::vector<std::string> contents;
    for (const powercut::CacheState &x : states) {
        std::optional<powercut::Digest> digest = powercut::StateDigest(disks, x, error);
        ASSERT_TRUE(digest) << error;
        digests.push_back(*digest);
        contents.push_back(Content(x));
    }
    for (size_t x = 0; x < states.size(); ++x)
        for (size_t y = 0; y < states.size(); ++y)
            EXPECT_EQ(digests[x] == digests[y], contents[x] == contents[y]) << x << ", " << y;
}

TEST_F(VolatileCacheTest, ASparseCopyKeepsTheBytesAndTheHoles) {
    const std::string from = dir / "sparse.img", to = dir / "copy.img";
    {
        UniqueFd fd(open(from.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(ftruncate(fd.get(), 16 << 20), 0);
        ASSERT_EQ(pwrite(fd.get(), "head", 4, 0), 4);
        ASSERT_EQ(pwrite(fd.get(), "middle", 6, 8 << 20), 6);
    }
    WriteFile(to, std::string(100 << 10, 'x'));  // an older, longer content goes
    std::string error;
    ASSERT_TRUE(powercut::SparseCopy(from, to, error)) << error;
    EXPECT_EQ(ReadFile(to), ReadFile(from));
    struct stat st {};
    ASSERT_EQ(stat(to.c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were written";
    EXPECT_FALSE(powercut::SparseCopy(dir / "missing", to, error));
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
