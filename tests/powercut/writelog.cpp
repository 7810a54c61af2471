// Reading and replaying a disk's write log.
#include "writelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

namespace writelog {

namespace {

/// Closes a descriptor at the end of a scope.
class Fd {
public:
    // Holds -1 when open() failed; the destructor skips negative values, so callers can wrap
    // open() directly and test get() afterwards.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    // Copying is deleted so two owners can never close the same descriptor.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Decodes eight bytes as a little-endian number: the loop starts at p[7], so p[0] ends up in the
// lowest byte, and the bytes 01 00 00 00 00 00 00 00 give 1.
uint64_t Le64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Loops until every byte has arrived and retries on EINTR. End of file (pread returning 0) counts
// as failure, so a range past the end of the file is never zero-filled.
bool ReadAt(int fd, void *buffer, size_t length, uint64_t offset) {
    auto *out = static_cast<unsigned char *>(buffer);
    while (length > 0) {
        ssize_t n = pread(fd, out, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Same loop as ReadAt, for writing; a pwrite that writes nothing fails instead of looping forever.
bool WriteAt(int fd, const void *buffer, size_t length, uint64_t offset) {
    const auto *in = static_cast<const unsigned char *>(buffer);
    while (length > 0) {
        ssize_t n = pwrite(fd, in, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        in += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

/// Reads the whole file into `content`.
bool ReadWhole(const std::string &path, std::string &content, std::string &error) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    // Sized from fstat and then filled; an empty file skips the read and yields an empty string.
    content.assign(static_cast<size_t>(st.st_size), '\0');
    if (!content.empty() && !ReadAt(fd.get(), content.data(), content.size(), 0)) {
        error = path + ": short read";
        return false;
    }
    return true;
}

// Alternating xor-shifts and multiplications by odd constants spread every input bit across the
// whole 64-bit result.
uint64_t Mix(uint64_t x) {
    x ^= x >> 31;
    x *= 0x7fb5d329728ea185ULL;
    x ^= x >> 27;
    x *= 0x81dadef4bc2dd44dULL;
    return x ^ (x >> 33);
}

/// Two independent hashes of one sector's content at its index.
Digest HashSector(const unsigned char *data, size_t length, uint64_t index) {
    // Both lanes are seeded from the sector index in different ways, so equal bytes at different
    // sectors give different terms in the sum PrefixDigests keeps.
    uint64_t a = Mix(index + 0x9e3779b97f4a7c15ULL);
    uint64_t b = Mix(index ^ 0xd6e8feb86659fd93ULL);
    // Hashes whole 8-byte words only; every sector size Parse accepts is a multiple of 8, so no
    // bytes are left over. Lane a chains through Mix, while lane b uses its own add, multiply and
    // xor-shift update.
    for (size_t i = 0; i + 8 <= length; i += 8) {
        uint64_t w = 0;
        memcpy(&w, data + i, 8);
        a = Mix(a ^ w);
        b = (b + w) * 0x9fb21c651e98df25ULL;
        b ^= b >> 29;
    }
    return {Mix(a), Mix(b)};
}

// x & (x - 1) clears the lowest set bit, so it is zero only for powers of two: 4096 & 4095 is 0,
// but 1536 & 1535 is 1024. The bounds, 512 and 65536, are both allowed.
bool IsPowerOfTwoSector(uint64_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

}  // namespace

size_t Log::Flushes() const {
    size_t n = 0;
    // Counts every entry with the flush bit, whether or not it also carries data.
    for (const Entry &e : entries) n += (e.flags & kFlush) != 0;
    return n;
}

size_t Log::Writes() const {
    size_t n = 0;
    // Marks are left out. Discards have sectors and no mark bit, so they count as writes;
    // flush-only entries with zero sectors do not.
    for (const Entry &e : entries) n += e.sectors > 0 && (e.flags & kMark) == 0;
    return n;
}

size_t Log::LastFlushPrefix() const {
    // Walks backward and returns the position just after the last flush, which is a prefix length:
    // [write, flush, write] gives 2.
    for (size_t i = entries.size(); i > 0; --i)
        if (entries[i - 1].flags & kFlush) return i;
    return 0;
}

std::optional<Log> Parse(const std::string &path, uint32_t sectorSize, std::string &error) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        error = path + ": " + strerror(errno);
        return std::nullopt;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    Log log;
    log.sectorSize = sectorSize;
    // Zero-initialised, so a file shorter than 28 bytes reads as magic 0 and the caller's sector
    // size is kept.
    unsigned char super[28] = {};
    if (size >= sizeof super && !ReadAt(fd.get(), super, sizeof super, 0)) {
        error = path + ": cannot read the super block";
        return std::nullopt;
    }
    const uint64_t magic = Le64(super);
    // The super block holds the magic in bytes 0–7, the entry count in bytes 16–23 and the sector
    // size as a 32-bit little-endian value in bytes 24–27. A zero magic means the block was never
    // written, so the given size stands; any other mismatch rejects the file.
    if (magic == kMagic) {
        log.superBlock = true;
        log.superEntries = Le64(super + 16);
        log.sectorSize = static_cast<uint32_t>(super[24] | super[25] << 8 | super[26] << 16 | super[27] << 24);
    } else if (magic != 0) {
        error = path + ": not a write log (magic " + std::to_string(magic) + ")";
        return std::nullopt;
    }
    // This check applies to both sources, so a bad super block cannot supply a zero or
    // non-power-of-two size, which would break the divisions below.
    if (!IsPowerOfTwoSector(log.sectorSize)) {
        error = path + ": sector size " + std::to_string(log.sectorSize);
        return std::nullopt;
    }

    const uint64_t sector = log.sectorSize;
    // Entries start one sector in, after the super block. Each entry is a 32-byte header padded to
    // a full sector and then followed by its data.
    uint64_t offset = sector;
    while (offset < size) {
        // If a header does not fit, the log is marked cut short; the entries already read stay
        // valid.
        if (offset + 32 > size) {
            log.cutShort = true;
            break;
        }
        unsigned char header[32];
        if (!ReadAt(fd.get(), header, sizeof header, offset)) {
            error = path + ": cannot read an entry";
            return std::nullopt;
        }
        Entry e;
        e.sector = Le64(header);
        e.sectors = Le64(header + 8);
        e.flags = Le64(header + 16);
        const uint64_t dataLength = Le64(header + 24);
        // An all-zero header is space never written: the log ends there.
        if (e.sector == 0 && e.sectors == 0 && e.flags == 0 && dataLength == 0) break;
        // Any bit outside the four known flags rejects the whole file, and the error names the
        // entry's index.
        if (e.flags & ~(kFlush | kFua | kDiscard | kMark)) {
            error = path + ": entry " + std::to_string(log.entries.size()) + " has unknown flags";
            return std::nullopt;
        }
        // Data starts one sector after the header. With 512-byte sectors, a header at 512 puts
        // data at 1024; a 2-sector write has dataBytes 1024, so the next header is at 2048.
        e.dataOffset = offset + sector;
        // A mark carries its text; a discard carries nothing; a write carries its sectors.
        if (e.flags & kMark) e.dataBytes = (dataLength + sector - 1) / sector * sector;
        else if (!(e.flags & kDiscard)) e.dataBytes = e.sectors * sector;
        // The first test caps the sector count at what the file could hold, which also catches a
        // product with the sector size that wrapped above. Either failure is recorded as an entry
        // cut short, not as an error.
        if (e.sectors > size / sector || e.dataOffset + e.dataBytes > size) {
            log.cutShort = true;
            break;
        }
        // An entry is appended only after it has passed the bounds check.
        offset = e.dataOffset + e.dataBytes;
        log.entries.push_back(e);
    }
    return log;
}

bool Replay(const Log &log, const std::string &logPath, size_t count, const std::string &image, std::string &error) {
    Fd in(open(logPath.c_str(), O_RDONLY | O_CLOEXEC));
    // Opened without O_CREAT or O_TRUNC, so the image must already exist and is changed in place.
    Fd out(open(image.c_str(), O_WRONLY | O_CLOEXEC));
    if (in.get() < 0 || out.get() < 0) {
        error = (in.get() < 0 ? logPath : image) + ": " + strerror(errno);
        return false;
    }
    std::string buffer;
    // A count larger than the log replays every entry.
    for (size_t i = 0; i < count && i < log.entries.size(); ++i) {
        const Entry &e = log.entries[i];
        // Flush-only entries (zero sectors) and marks leave the disk unchanged.
        if (e.sectors == 0 || (e.flags & kMark)) continue;
        const uint64_t length = e.sectors * log.sectorSize;
        // Zero-filled for every entry, so a discard writes zeros over its range without reading
        // the log.
        buffer.assign(length, '\0');
        if (!(e.flags & kDiscard) && !ReadAt(in.get(), buffer.data(), length, e.dataOffset)) {
            error = logPath + ": entry " + std::to_string(i) + " cut short";
            return false;
        }
        // The destination is the entry's sector times the log's sector size; sector 8 with
        // 512-byte sectors is byte 4096.
        if (!WriteAt(out.get(), buffer.data(), length, e.sector * log.sectorSize)) {
            error = image + ": cannot write entry " + std::to_string(i) + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

std::optional<std::vector<Digest>> PrefixDigests(const Log &log, const std::string &logPath, const std::string &image,
                                                 std::string &error) {
    std::string disk;
    // The whole first image is held in memory and updated as entries are applied; the file itself
    // is only read.
    if (!ReadWhole(image, disk, error)) return std::nullopt;
    Fd in(open(logPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        error = logPath + ": " + strerror(errno);
        return std::nullopt;
    }
    const size_t sector = log.sectorSize;
    // Element 0 is the zero digest of the unchanged image. The sum stays relative to that image
    // and changes only for sectors whose bytes actually change.
    std::vector<Digest> digests(1);
    Digest sum;
    std::string data;
    for (size_t i = 0; i < log.entries.size(); ++i) {
        const Entry &e = log.entries[i];
        if (e.sectors > 0 && !(e.flags & kMark)) {
            // Discards keep this zero-filled buffer, as in Replay.
            data.assign(e.sectors * sector, '\0');
            if (!(e.flags & kDiscard) && !ReadAt(in.get(), data.data(), data.size(), e.dataOffset)) {
                error = logPath + ": entry " + std::to_string(i) + " cut short";
                return std::nullopt;
            }
            // An entry past the end of the image grows the copy with zeros, so writing zeros there
            // leaves the digest unchanged.
            if ((e.sector + e.sectors) * sector > disk.size()) disk.resize((e.sector + e.sectors) * sector, '\0');
            for (uint64_t s = 0; s < e.sectors; ++s) {
                auto *old = reinterpret_cast<unsigned char *>(disk.data() + (e.sector + s) * sector);
                const auto *now = reinterpret_cast<const unsigned char *>(data.data() + s * sector);
                // A sector rewritten with identical bytes contributes nothing.
                if (memcmp(old, now, sector) == 0) continue;
                // The digest is a sum over sectors, so a sector's change replaces its term.
                Digest before = HashSector(old, sector, e.sector + s);
                Digest after = HashSector(now, sector, e.sector + s);
                // Unsigned wrap-around makes after - before exact modulo 2^64. The sum therefore
                // equals, over all sectors, hash(current) minus hash(first image), and a sector
                // restored to its first bytes adds nothing.
                sum.a += after.a - before.a;
                sum.b += after.b - before.b;
                // Updated after hashing, so the next change to this sector is measured from its
                // current bytes.
                memcpy(old, now, sector);
            }
        }
        // A digest is pushed for every entry, marks and flushes included, so digests[i] matches
        // the prefix of i entries.
        digests.push_back(sum);
    }
    return digests;
}

std::vector<std::vector<size_t>> DistinctStates(const std::vector<Digest> &digests) {
    std::vector<std::vector<size_t>> groups;
    std::map<Digest, size_t> groupOf;
    for (size_t prefix = 0; prefix < digests.size(); ++prefix) {
        // emplace inserts only a new digest, giving it the next group index; a repeated digest
        // returns its existing group. For example, digests [Z, A, Z, B] give the groups [[0, 2],
        // [1], [3]].
        auto [at, added] = groupOf.emplace(digests[prefix], groups.size());
        if (added) groups.emplace_back();
        groups[at->second].push_back(prefix);
    }
    return groups;
}

}  // namespace writelog
