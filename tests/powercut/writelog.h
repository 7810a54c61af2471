// The write log of one virtual disk (dm-log-writes layout, as QEMU's write-log block
// driver records it): every write, discard and cache flush the guest sent, in order.
// Replaying a prefix of it onto a copy of the disk's first image gives the disk as a
// power cut after that many operations leaves it; replaying up to the last flush gives
// what a device with a volatile write cache keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace writelog {

constexpr uint64_t kMagic = 0x6a736677736872ULL;
constexpr uint64_t kFlush = 1;
constexpr uint64_t kFua = 2;
constexpr uint64_t kDiscard = 4;
constexpr uint64_t kMark = 8;

/// One operation of the log.
struct Entry {
    uint64_t sector = 0;      ///< first sector written, in units of the log's sector size
    uint64_t sectors = 0;     ///< number of sectors
    uint64_t flags = 0;       ///< kFlush, kFua, kDiscard, kMark
    uint64_t dataOffset = 0;  ///< where its data starts in the log file (none for a discard)
    uint64_t dataBytes = 0;   ///< bytes of data in the log file
};

/// A parsed log: its operations in order and what its super block said.
struct Log {
    uint32_t sectorSize = 512;
    bool superBlock = false;      ///< the super block was written (there was a flush)
    uint64_t superEntries = 0;    ///< the number of entries the super block counts
    std::vector<Entry> entries;   ///< every whole entry, in order
    bool cutShort = false;        ///< the file ends inside an entry (a write in flight)

    /// Number of FLUSH operations.
    size_t Flushes() const;
    /// Number of operations that change the disk (writes and discards).
    size_t Writes() const;
    /// Length of the prefix up to and including the last FLUSH (0 without one).
    size_t LastFlushPrefix() const;
};

/// Parses the log file at `path`. `sectorSize` is used when the super block is still zeros.
/// nullopt with `error` set when the file cannot be read or holds something other than a log.
std::optional<Log> Parse(const std::string &path, uint32_t sectorSize, std::string &error);

/// Applies the first `count` entries of `log` (read from `logPath`) to the image file
/// `image` in place: writes put their data, discards write zeros, flushes and marks do
/// nothing. False with `error` set on a short read or write.
bool Replay(const Log &log, const std::string &logPath, size_t count, const std::string &image, std::string &error);

/// A digest of a disk's content relative to its first image: equal for byte-identical
/// disks (and, but for a negligible chance, only for them).
struct Digest {
    uint64_t a = 0;
    uint64_t b = 0;
    bool operator==(const Digest &other) const { return a == other.a && b == other.b; }
    bool operator<(const Digest &other) const { return a != other.a ? a < other.a : b < other.b; }
};

/// The digest of the disk after each prefix of the log: element i is the disk after the
/// first i entries (element 0 the first image itself, all zero), so the vector has
/// entries.size() + 1 elements. The first image is read from `image` and left unchanged.
std::optional<std::vector<Digest>> PrefixDigests(const Log &log, const std::string &logPath, const std::string &image,
                                                 std::string &error);

/// The prefixes that leave byte-identical disks, grouped: one group per distinct disk, in
/// the order of its first prefix; each group lists its prefixes in increasing order.
std::vector<std::vector<size_t>> DistinctStates(const std::vector<Digest> &digests);

}  // namespace writelog
