// Reading and replaying the write log.
#include "writelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/core/unique.h"

namespace vm {
namespace {

// The little-endian value of the log's first 8 bytes when its super block has been written.
constexpr uint64_t kMagic = 0x6a736677736872ULL;

// Little-endian: p[0] is the lowest byte.
uint64_t Le64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// A short read counts as a failure, like an error.
bool ReadAt(int fd, void *buf, size_t size, uint64_t offset) {
    return pread(fd, buf, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

}  // namespace

// Each entry adds its Flush() as 0 or 1; one entry can count both as a write and as a flush.
size_t WriteLog::Flushes() const {
    size_t n = 0;
    for (const LogEntry &e : entries) n += e.Flush();
    return n;
}

size_t WriteLog::Writes() const {
    size_t n = 0;
    for (const LogEntry &e : entries) n += e.Write();
    return n;
}

std::optional<WriteLog> ReadWriteLog(const std::string &path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) return std::nullopt;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    WriteLog log;
    // Super block: the magic at byte 0, the sector size at byte 24 in host byte order.
    unsigned char super[28] = {};
    // A super block not written yet (all zeros) means the driver's sector size, 512.
    if (size >= sizeof super && ReadAt(fd.get(), super, sizeof super, 0) && Le64(super) == kMagic) {
        uint32_t sectorSize = 0;
        std::memcpy(&sectorSize, super + 24, 4);
        log.sectorSize = sectorSize;
    }
    // Only a power of two from 512 to 65536 is accepted.
    if (log.sectorSize < 512 || log.sectorSize > 65536 || (log.sectorSize & (log.sectorSize - 1)) != 0)
        return std::nullopt;
    // Entries start one sector in; each 32-byte header holds sector, sectors and flags, and its
    // data starts one sector after the header. With 512-byte sectors, a header at 512 with 8
    // sectors has data at 1024, and the next header comes at 5120.
    for (uint64_t at = log.sectorSize; at + 32 <= size;) {
        unsigned char header[32];
        if (!ReadAt(fd.get(), header, sizeof header, at)) return std::nullopt;
        LogEntry e{Le64(header), Le64(header + 8), Le64(header + 16), at + log.sectorSize};
        uint64_t data = (e.flags & kLogDiscard) ? 0 : e.sectors * log.sectorSize;
        // Zeros where an entry should be: the end of what was written (the file is preallocated by nothing else).
        if (e.sector == 0 && e.sectors == 0 && e.flags == 0) break;
        if (e.dataOffset + data > size) break;  // cut short: in flight at the end
        log.entries.push_back(e);
        at = e.dataOffset + data;
    }
    return log;
}

// Applies the writes among the first `count` entries, each at sector * sectorSize; flushes and
// discards change nothing. The image is opened without O_CREAT, so it must exist, and the result
// is synced.
bool ReplayWriteLog(const WriteLog &log, const std::string &logPath, size_t count, const std::string &imagePath) {
    UniqueFd in(open(logPath.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(open(imagePath.c_str(), O_WRONLY | O_CLOEXEC));
    if (!in || !out) return false;
    std::string buf;
    for (size_t i = 0; i < count && i < log.entries.size(); ++i) {
        const LogEntry &e = log.entries[i];
        if (!e.Write()) continue;
        buf.resize(e.sectors * log.sectorSize);
        if (!ReadAt(in.get(), buf.data(), buf.size(), e.dataOffset)) return false;
        if (pwrite(out.get(), buf.data(), buf.size(), static_cast<off_t>(e.sector * log.sectorSize)) !=
            static_cast<ssize_t>(buf.size()))
            return false;
    }
    return fsync(out.get()) == 0;
}

}  // namespace vm
