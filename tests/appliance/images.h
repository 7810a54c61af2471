// Disk images of the appliance's partitions, made on the host without mounting:
// ext2/ext4 with mke2fs -d from a staged folder, FAT with mkfs.vfat and mcopy, the
// system disk as a sparse file with a classic MBR. Both kinds of appliance use them:
// the simulated one inside its staging namespace, the virtual machine on the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "appliance.h"

namespace appliance {

/// Writes `files` (paths relative to `dir`, a leading '/' ignored) below `dir`.
bool StageFiles(const std::string &dir, const std::vector<FileSpec> &files);

/// An ext2 or ext4 (`type`) file system of `sizeKiB` with `files` in `image` (1 KiB
/// blocks, no reserved blocks, ext4 without journal); `stage` is a scratch folder.
/// With `offset` the file system starts there in an existing image (a partition).
bool MakeExtImage(const std::string &image, const std::string &stage, const char *type, uint64_t sizeKiB,
                  const std::vector<FileSpec> &files, uint64_t offset = 0);

/// A FAT file system of `sizeKiB` with `files` in `image` (new); `stage` is a scratch folder.
bool MakeFatImage(const std::string &image, const std::string &stage, uint64_t sizeKiB,
                  const std::vector<FileSpec> &files);

/// A sparse image of the whole system disk with its MBR (no file systems).
bool MakeDiskImage(const std::string &image, const DiskSpec &disk);

/// Runs argv (PATH lookup, no shell) with stdout and stderr collected into `output`; its exit status or -1.
int RunTool(const std::vector<std::string> &argv, std::string &output);

}  // namespace appliance
