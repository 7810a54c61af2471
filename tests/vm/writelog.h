// The write log of QEMU's write-log block driver (dm-log-writes layout, little-endian):
// a super block at offset 0, then from the sector size on one entry per write, flush,
// discard or mark: a header (sector, number of sectors, flags, data length) padded to
// the sector size, followed by the written data. QEMU writes the super block only at a
// flush (or every 4096 entries), so the entries are read up to the end of the file,
// whatever the super block says; an entry cut short at the end is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vm {

inline constexpr uint64_t kLogFlush = 1;
inline constexpr uint64_t kLogFua = 2;
inline constexpr uint64_t kLogDiscard = 4;
inline constexpr uint64_t kLogMark = 8;

struct LogEntry {
    uint64_t sector = 0;       ///< first sector written (of the log's sector size)
    uint64_t sectors = 0;      ///< number of sectors
    uint64_t flags = 0;        ///< kLogFlush | kLogFua | kLogDiscard | kLogMark
    uint64_t dataOffset = 0;   ///< offset of the written data in the log file
    bool Flush() const { return (flags & kLogFlush) != 0; }
    bool Write() const { return sectors > 0 && (flags & (kLogDiscard | kLogMark)) == 0; }
};

struct WriteLog {
    uint32_t sectorSize = 512;
    std::vector<LogEntry> entries;  ///< in the order the disk received them
    size_t Flushes() const;
    size_t Writes() const;
};

/// Reads the log at `path`; nullopt when it cannot be read or its sector size is unusable.
std::optional<WriteLog> ReadWriteLog(const std::string &path);

/// Applies the first `count` entries of `log` (its file at `logPath`) to the image at
/// `imagePath` (a copy of the disk as it was before the logged run); false on an I/O error.
bool ReplayWriteLog(const WriteLog &log, const std::string &logPath, size_t count, const std::string &imagePath);

}  // namespace vm
