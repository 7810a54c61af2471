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
