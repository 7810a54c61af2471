// The crash states of one logged disk: the disk after each prefix of its write log,
// told apart by a digest of its content so that byte-identical states are run once.
// A prefix is the disk after a power cut with that many operations done; the prefix up
// to the last flush is what a device with a volatile write cache keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "writelog.h"

namespace powercut {

/// Length of the prefix up to and including the last FLUSH (0 without one).
size_t LastFlushPrefix(const vm::WriteLog &log);

/// A digest of a disk's content relative to its first image: equal for byte-identical
/// disks (and, but for a negligible chance, only for them).
struct Digest {
    uint64_t a = 0;
    uint64_t b = 0;
    bool operator==(const Digest &other) const { return a == other.a && b == other.b; }
    bool operator<(const Digest &other) const { return a != other.a ? a < other.a : b < other.b; }
};

/// The digest of the disk after each prefix of the log, as vm::ReplayWriteLog rebuilds it:
/// element i is the disk after the first i entries (element 0 the first image itself, all
/// zero), entries.size() + 1 elements. The first image is read from `image`, left unchanged.
std::optional<std::vector<Digest>> PrefixDigests(const vm::WriteLog &log, const std::string &logPath,
                                                 const std::string &image, std::string &error);

/// The prefixes that leave byte-identical disks, grouped: one group per distinct disk, in
/// the order of its first prefix; each group lists its prefixes in increasing order.
std::vector<std::vector<size_t>> DistinctStates(const std::vector<Digest> &digests);

}  // namespace powercut

namespace powercut {

/// One logged disk of a run: its write log and the image it started from.
struct LoggedDisk {
    std::string name;     ///< "/dev/velmboot1", ...
    std::string image;    ///< the disk before the run (left unchanged)
    std::string logPath;
    vm::WriteLog log;
    /// What the device writes whole, aligned (its physical sector): a torn write keeps whole
    /// units only, and a write within one unit is never torn.
    uint64_t atomicBytes = 512;
};

/// An entry of one disk's log in the order of the writes across every disk.
struct Step {
    size_t disk = 0;
    size_t entry = 0;
};

/// The order of every entry of `disks` across disks, from QEMU's trace of the writes the guest
/// submitted (vm::Result::writeTrace): each disk's writes are matched to one traced device by
/// their places and lengths, in the order of its log. A flush (no trace of its own) stands right
/// after its disk's preceding entry: taken as done as early as it can have been, so that no
/// combination is made that the flushes rule out. nullopt (with `error`) when a log's writes
/// match no traced device.
std::optional<std::vector<Step>> OrderAcrossDisks(const std::vector<LoggedDisk> &disks, const std::string &trace,
                                                  std::string &error);

/// A part of one log entry that a crash state keeps: the first `sectors` of it (all of them
/// unless the write is torn).
struct Kept {
    size_t entry = 0;
    uint64_t sectors = 0;
};

/// A crash state of a device with a volatile write cache on each disk: what each disk keeps
/// (entries in log order), and how it came about.
struct CacheState {
    std::vector<std::vector<Kept>> kept;  ///< per disk
    std::string label;                    ///< "boot epoch 2: 3 of 5 writes kept", ...
    size_t cut = 0;                       ///< the place in the order across disks (steps done)
};

/// The crash states a volatile write cache can leave of the run whose order is `order`: for
/// each epoch of each disk (its writes between two flushes), the cut right after the epoch's
/// last write, where every other disk keeps what it has flushed by then, and this disk what it
/// flushed before the epoch and: every subset of the epoch's writes when it has at most 10,
/// otherwise none, all, each single write dropped, each single write kept and `randomSubsets`
/// subsets drawn with `seed`; and each write of the epoch that spans more than one of the
/// disk's atomic units torn (the others kept, its first half only, at a unit's boundary). A FUA write is kept wherever it stands. Cuts before `from` (a place
/// in `order`) are left out.
std::vector<CacheState> VolatileCacheStates(const std::vector<LoggedDisk> &disks, const std::vector<Step> &order,
                                            size_t from = 0, size_t randomSubsets = 100, uint32_t seed = 27);

/// A digest of the disks a state leaves (equal for byte-identical states); nullopt on a read error.
std::optional<Digest> StateDigest(const std::vector<LoggedDisk> &disks, const CacheState &state, std::string &error);

/// Copies the file `from` to `to` (made or truncated) by its data extents only: its holes stay holes.
bool SparseCopy(const std::string &from, const std::string &to, std::string &error);

/// Writes the state of disk `disk` onto `target` (a copy of its first image made here).
bool MakeDisk(const LoggedDisk &disk, const std::vector<Kept> &kept, const std::string &target, std::string &error);

}  // namespace powercut
