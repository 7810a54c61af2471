// File operations of the tools: whole reads, complete synced writes that
// leave nothing behind on failure, summed sparse copies, atomic replacement,
// tree removal.
// Failures return false and put a message naming the file into *why.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/unique.h"

namespace tools {

/// Takes the bytes of a file as they are read: data, and holes as counts of zeros.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void Add(const void *data, size_t size) = 0;
    virtual void AddZeros(uint64_t count) = 0;
};

/// Reads the whole file. False (message in *why) when it cannot be opened or read.
bool ReadWholeFile(const std::string &path, std::string *content, std::string *why);

/// Opens `path` for reading as a file of a patch from anywhere: no link followed, no FIFO or
/// device waited on, regular files only (errno EINVAL otherwise). False with the reason in *why.
bool OpenRegularFile(const std::string &path, UniqueFd *fd, struct stat *st, std::string *why);

/// Reads the whole regular file at `path` if it holds at most `max` bytes (`bound` names that
/// size in messages): no link followed, no FIFO or device waited on, as for the files of a
/// patch from anywhere. False with the reason in *why.
bool ReadRegularFile(const std::string &path, size_t max, const std::string &bound, std::string *content,
                     std::string *why);

/// Creates `path` (it must not exist) with `content` and `mode`, with the atomic file writer:
/// on failure nothing is left.
bool WriteNewFile(const std::string &path, std::string_view content, mode_t mode, std::string *why);

/// What a copy read: the CRC-32 and size of the bytes written, and the source's status.
/// With `sums` set, the bytes (holes as zeros) are also added to it on the way, on a thread of
/// its own beside the copy; the sum is complete once CopyNewFile returned true.
struct CopiedFile {
    uint32_t crc = 0;
    long size = 0;
    struct stat source {};
    ByteSink *sums = nullptr;
};

/// Copies the file `from` to the new file `to` with `mode`, reading it once: the CRC-32 of the
/// bytes is taken on the way, holes (SEEK_DATA/SEEK_HOLE) stay holes, the source's access and
/// modification times are kept, and the copy is synced. A source that changes size or time
/// while it is read fails. Removes `to` on failure.
bool CopyNewFile(const std::string &from, const std::string &to, mode_t mode, CopiedFile *copied, std::string *why);

/// Replaces `path` by a file with `content` with the atomic file writer (temporary file
/// beside it, synced, renamed over `path`, directory synced). On failure `path` is untouched.
bool ReplaceFile(const std::string &path, std::string_view content, mode_t mode, std::string *why);

/// Sets the access and modification time of `path` (not following a link) to `when`.
bool SetTime(const std::string &path, time_t when, std::string *why);

/// Syncs a directory's entries to disk.
bool SyncDirectory(const std::string &path, std::string *why);

/// The names of the entries of the folder `dir`, sorted, without "." and "..". False with the
/// reason in *why when the folder cannot be opened or read to its end.
bool FolderNames(const std::string &dir, std::vector<std::string> *names, std::string *why);

/// Removes `path` and everything below it, without following links.
void RemoveTree(const std::string &path);

/// "path: reason" with the text of errno.
std::string ErrnoMessage(const std::string &what, const std::string &path);

}  // namespace tools
