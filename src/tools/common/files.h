// File operations of the tools: whole reads, complete synced writes that
// leave nothing behind on failure, copies, atomic replacement, tree removal.
// Failures return false and put a message naming the file into *why.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tools {

/// Reads the whole file. False (message in *why) when it cannot be opened or read.
bool ReadWholeFile(const std::string &path, std::string *content, std::string *why);

/// Creates `path` (it must not exist) with `content` and `mode`, with the atomic file writer:
/// on failure nothing is left.
bool WriteNewFile(const std::string &path, std::string_view content, mode_t mode, std::string *why);

/// Copies the file `from` to the new file `to` with `mode`, synced; removes `to` on failure.
bool CopyNewFile(const std::string &from, const std::string &to, mode_t mode, std::string *why);

/// Replaces `path` by a file with `content` with the atomic file writer (temporary file
/// beside it, synced, renamed over `path`, directory synced). On failure `path` is untouched.
bool ReplaceFile(const std::string &path, std::string_view content, mode_t mode, std::string *why);

/// Syncs a directory's entries to disk.
bool SyncDirectory(const std::string &path, std::string *why);

/// Removes `path` and everything below it, without following links.
void RemoveTree(const std::string &path);

/// "path: reason" with the text of errno.
std::string ErrnoMessage(const std::string &what, const std::string &path);

}  // namespace tools
