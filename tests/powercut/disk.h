// One disk with a partition table from partition images made separately, so that a single
// write log orders the writes to all of them (the guest kernel reads the table).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace powercut {

/// A partition image and its MBR type ("c" FAT32 LBA, "83" Linux).
struct PartitionImage {
    std::string image;
    std::string type;
};

/// Where a partition lies on the assembled disk, in bytes.
struct Extent {
    uint64_t offset = 0;
    uint64_t length = 0;
};

/// Writes a disk image `out` with an MBR (fixed disk id) and the partitions in order, each
/// starting at a MiB boundary; fills `extents`. False with `error` set on a failure.
bool AssembleDisk(const std::vector<PartitionImage> &parts, const std::string &out, std::vector<Extent> &extents,
                  std::string &error);

}  // namespace powercut
