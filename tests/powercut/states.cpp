// Prefix digests of a write log and the distinct crash states they give.
#include "states.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "platform/core/unique.h"

namespace powercut {

namespace {

bool ReadAt(int fd, void *buffer, size_t length, uint64_t offset) {
    return pread(fd, buffer, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
}

/// Reads the whole file into `content`.
bool ReadWhole(const std::string &path, std::string &content, std::string &error) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    content.assign(static_cast<size_t>(st.st_size), '\0');
    if (!content.empty() && !ReadAt(fd.get(), content.data(), content.size(), 0)) {
        error = path + ": short read";
        return false;
    }
    return true;
}

uint64_t Mix(uint64_t x) {
    x ^= x >> 31;
    x *= 0x7fb5d329728ea185ULL;
    x ^= x >> 27;
    x *= 0x81dadef4bc2dd44dULL;
    return x ^ (x >> 33);
}

/// Two independent hashes of one sector's content at its index.
Digest HashSector(const unsigned char *data, size_t length, uint64_t index) {
    uint64_t a = Mix(index + 0x9e3779b97f4a7c15ULL);
    uint64_t b = Mix(index ^ 0xd6e8feb86659fd93ULL);
    for (size_t i = 0; i + 8 <= length; i += 8) {
        uint64_t w = 0;
        memcpy(&w, data + i, 8);
        a = Mix(a ^ w);
        b = (b + w) * 0x9fb21c651e98df25ULL;
        b ^= b >> 29;
    }
    return {Mix(a), Mix(b)};
}

}  // namespace

size_t LastFlushPrefix(const vm::WriteLog &log) {
    for (size_t i = log.entries.size(); i > 0; --i)
        if (log.entries[i - 1].Flush()) return i;
    return 0;
}

std::optional<std::vector<Digest>> PrefixDigests(const vm::WriteLog &log, const std::string &logPath,
                                                 const std::string &image, std::string &error) {
    std::string disk;
    if (!ReadWhole(image, disk, error)) return std::nullopt;
    UniqueFd in(open(logPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        error = logPath + ": " + strerror(errno);
        return std::nullopt;
    }
    const size_t sector = log.sectorSize;
    std::vector<Digest> digests(1);
    Digest sum;
    std::string data;
    for (size_t i = 0; i < log.entries.size(); ++i) {
        const vm::LogEntry &e = log.entries[i];
        if (e.Write()) {
            data.assign(e.sectors * sector, '\0');
            if (!ReadAt(in.get(), data.data(), data.size(), e.dataOffset)) {
                error = logPath + ": entry " + std::to_string(i) + " cut short";
                return std::nullopt;
            }
            if ((e.sector + e.sectors) * sector > disk.size()) disk.resize((e.sector + e.sectors) * sector, '\0');
            for (uint64_t s = 0; s < e.sectors; ++s) {
                auto *old = reinterpret_cast<unsigned char *>(disk.data() + (e.sector + s) * sector);
                const auto *now = reinterpret_cast<const unsigned char *>(data.data() + s * sector);
                if (memcmp(old, now, sector) == 0) continue;
                // The digest is a sum over sectors, so a sector's change replaces its term.
                Digest before = HashSector(old, sector, e.sector + s);
                Digest after = HashSector(now, sector, e.sector + s);
                sum.a += after.a - before.a;
                sum.b += after.b - before.b;
                memcpy(old, now, sector);
            }
        }
        digests.push_back(sum);
    }
    return digests;
}

std::vector<std::vector<size_t>> DistinctStates(const std::vector<Digest> &digests) {
    std::vector<std::vector<size_t>> groups;
    std::map<Digest, size_t> groupOf;
    for (size_t prefix = 0; prefix < digests.size(); ++prefix) {
        auto [at, added] = groupOf.emplace(digests[prefix], groups.size());
        if (added) groups.emplace_back();
        groups[at->second].push_back(prefix);
    }
    return groups;
}

}  // namespace powercut
