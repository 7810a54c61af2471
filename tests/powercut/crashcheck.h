// Checks of a crash state on the host, without mounting anything: a partition is cut
// out of its disk image into a file, FAT partitions are checked with fsck.vfat -n and
// read with mtools, ext4 with e2fsck -fn after replaying its journal on a copy, and the
// boot files verify against their checksum list with the patch tool.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace crashcheck {

/// Regular files of a partition by their path below its root ("EFI/boot/grub.conf").
using Files = std::map<std::string, std::string>;

/// Copies `length` bytes at `offset` of `disk` into the new file `out` (length 0: to the end).
bool CutPartition(const std::string &disk, uint64_t offset, uint64_t length, const std::string &out);

/// fsck.vfat -n of a FAT image: the lines it printed beyond its banner, the dirty bit and
/// the summary, "" when there is nothing else; "fsck.vfat did not run" and the like on a failure.
std::string FatFindings(const std::string &image);

/// Every regular file of a FAT image, read with mtools, into `files`. False (with `error`)
/// when mtools cannot read it all.
bool ReadFatTree(const std::string &image, Files &files, std::string &error);

/// True when `files` hold a "checksum.velm" and every folder that holds one verifies against
/// it (written to a scratch folder and checked with `updpatch verify`, the library's verifier;
/// names beside a list that it does not list are no failure, as on the appliance).
bool Verifies(const Files &files, const std::string &updpatch);

/// e2fsck -fn of an ext4 image after its journal is replayed on a copy (the image itself is
/// left unchanged): "" when clean, otherwise what e2fsck reported.
std::string Ext4Findings(const std::string &image);
/// The same on a scratch image of the caller's, whose journal it replays in place.
std::string Ext4FindingsInPlace(const std::string &scratchImage);

/// "old" (exactly `oldFiles`, verifying), "new" (the paths of `newFiles`, every file but the
/// checksum lists equal to it, and verifying: a list's sample positions differ from run to
/// run), otherwise "old, not verifying" or "mixed: ..." naming what differs from the old set.
std::string Classify(const Files &now, const Files &oldFiles, const Files &newFiles, const std::string &updpatch);

}  // namespace crashcheck
