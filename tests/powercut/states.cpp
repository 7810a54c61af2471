// Prefix digests of a write log and the distinct crash states they give.
#include "states.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "platform/core/unique.h"

namespace powercut {

namespace {

// Succeeds only when pread returns exactly `length` bytes. A short read at the end of the file and
// an error both give false, and a partial read is not retried.
bool ReadAt(int fd, void *buffer, size_t length, uint64_t offset) {
    return pread(fd, buffer, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
}

/// Reads the whole file into `content`.
bool ReadWhole(const std::string &path, std::string &content, std::string &error) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // An empty UniqueFd means open failed, so one errno-based message covers both the open and the
    // fstat failure.
    if (!fd || fstat(fd.get(), &st) != 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    // The buffer is sized from fstat before the read. An empty file skips the read and returns
    // true with empty content.
    content.assign(static_cast<size_t>(st.st_size), '\0');
    if (!content.empty() && !ReadAt(fd.get(), content.data(), content.size(), 0)) {
        error = path + ": short read";
        return false;
    }
    return true;
}

// Scrambles x with alternating xor-shifts and multiplications. The hashes below use it to seed,
// chain and finish their values.
uint64_t Mix(uint64_t x) {
    x ^= x >> 31;
    x *= 0x7fb5d329728ea185ULL;
    x ^= x >> 27;
    x *= 0x81dadef4bc2dd44dULL;
    return x ^ (x >> 33);
}

/// Two independent hashes of one sector's content at its index.
Digest HashSector(const unsigned char *data, size_t length, uint64_t index) {
    // Both lanes are seeded from the sector index, so the same content at two different sectors
    // hashes differently. This keeps the per-sector sum sensitive to position.
    uint64_t a = Mix(index + 0x9e3779b97f4a7c15ULL);
    uint64_t b = Mix(index ^ 0xd6e8feb86659fd93ULL);
    // Takes the data as 8-byte words, with memcpy avoiding unaligned loads. Lane a chains through
    // Mix, while lane b multiplies and xor-shifts, so the two lanes are built differently.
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

// Scans from the end. For example, entries [write, flush, write] give 2, and a log without any
// flush gives 0.
size_t LastFlushPrefix(const vm::WriteLog &log) {
    for (size_t i = log.entries.size(); i > 0; --i)
        if (log.entries[i - 1].Flush()) return i;
    return 0;
}

std::optional<std::vector<Digest>> PrefixDigests(const vm::WriteLog &log, const std::string &logPath,
                                                 const std::string &image, std::string &error) {
    // The image is kept in memory as the running disk and patched as the writes replay. Each write
    // is therefore compared against the content it overwrites.
    std::string disk;
    if (!ReadWhole(image, disk, error)) return std::nullopt;
    UniqueFd in(open(logPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        error = logPath + ": " + strerror(errno);
        return std::nullopt;
    }
    const size_t sector = log.sectorSize;
    // Element 0 is the zero Digest, because the digest measures change relative to the image
    // rather than absolute content.
    std::vector<Digest> digests(1);
    // Holds the running sum over sectors of (hash now − hash in the image). Unsigned wraparound
    // makes the terms telescope, so a sector written back to its image content cancels out to zero
    // again.
    Digest sum;
    std::string data;
    for (size_t i = 0; i < log.entries.size(); ++i) {
        const vm::LogEntry &e = log.entries[i];
        // Non-write entries change nothing, but they still push a digest below, so index i stays
        // equal to the prefix length.
        if (e.Write()) {
            data.assign(e.sectors * sector, '\0');
            if (!ReadAt(in.get(), data.data(), data.size(), e.dataOffset)) {
                error = logPath + ": entry " + std::to_string(i) + " cut short";
                return std::nullopt;
            }
            // A write past the image's end grows the disk with zeros, so those sectors count as
            // zero-filled before the write.
            if ((e.sector + e.sectors) * sector > disk.size()) disk.resize((e.sector + e.sectors) * sector, '\0');
            for (uint64_t s = 0; s < e.sectors; ++s) {
                auto *old = reinterpret_cast<unsigned char *>(disk.data() + (e.sector + s) * sector);
                const auto *now = reinterpret_cast<const unsigned char *>(data.data() + s * sector);
                // Rewriting identical data leaves the sum untouched.
                if (memcmp(old, now, sector) == 0) continue;
                // The digest is a sum over sectors, so a sector's change replaces its term.
                Digest before = HashSector(old, sector, e.sector + s);
                Digest after = HashSector(now, sector, e.sector + s);
                sum.a += after.a - before.a;
                sum.b += after.b - before.b;
                // Updating the in-memory disk lets a later write to this sector subtract this
                // content's hash.
                memcpy(old, now, sector);
            }
        }
        // One push per entry gives entries.size() + 1 elements in all.
        digests.push_back(sum);
    }
    return digests;
}

// groupOf maps a digest to its group index. Example: digests [Z, X, Z, Y] give groups {0, 2}, {1}
// and {3}.
std::vector<std::vector<size_t>> DistinctStates(const std::vector<Digest> &digests) {
    std::vector<std::vector<size_t>> groups;
    std::map<Digest, size_t> groupOf;
    for (size_t prefix = 0; prefix < digests.size(); ++prefix) {
        // emplace inserts only on the first sight of a digest, so a new digest gets groups.size(),
        // the index of the group about to be added.
        auto [at, added] = groupOf.emplace(digests[prefix], groups.size());
        if (added) groups.emplace_back();
        groups[at->second].push_back(prefix);
    }
    return groups;
}

namespace {

/// The traced writes of each device (by its pointer in the trace): place and length in
/// bytes, with the line's number.
struct Traced {
    uint64_t offset = 0, bytes = 0;
    size_t line = 0;
};

// `number` counts every line, including those without the event. Traced::line is therefore the
// 0-based position in the whole trace, which orders writes across devices.
std::map<std::string, std::vector<Traced>> ParseTrace(const std::string &trace) {
    std::map<std::string, std::vector<Traced>> byDevice;
    std::istringstream lines(trace);
    size_t number = 0;
    for (std::string line; std::getline(lines, line); ++number) {
        const size_t at = line.find("blk_co_pwritev ");
        if (at == std::string::npos) continue;
        // "blk_co_pwritev blk PTR bs PTR offset N bytes N flags 0xN": names followed by values.
        std::istringstream words(line.substr(at + strlen("blk_co_pwritev ")));
        std::map<std::string, std::string> field;
        // Pairs the tokens as name then value. A trailing unpaired token is dropped, and a
        // repeated name keeps its last value.
        for (std::string name, value; words >> name >> value;) field[name] = value;
        // Accepts only a complete decimal parse. "4096" passes, while "", "0x10" (parsing stops at
        // 'x') and "12abc" fail.
        auto number64 = [](const std::string &text, uint64_t &into) {
            char *end = nullptr;
            errno = 0;
            into = std::strtoull(text.c_str(), &end, 10);
            return !text.empty() && errno == 0 && *end == '\0';
        };
        uint64_t offset = 0, bytes = 0;
        // operator[] yields an empty string for an absent name, so a line missing blk, offset or
        // bytes is dropped.
        if (!field["blk"].empty() && number64(field["offset"], offset) && number64(field["bytes"], bytes))
            byDevice[field["blk"]].push_back({offset, bytes, number});
    }
    return byDevice;
}

// The overlay maps a sector index to that sector's bytes. A later Kept overwrites an earlier one
// on the same sector, so `kept` in log order makes the last write win. A torn entry reads only its
// first k.sectors from dataOffset.
bool ContentOf(const LoggedDisk &disk, const std::vector<Kept> &kept, std::map<uint64_t, std::string> &overlay,
               std::string &error) {
    UniqueFd in(open(disk.logPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return error = disk.logPath + ": " + strerror(errno), false;
    const size_t sector = disk.log.sectorSize;
    std::string data;
    for (const Kept &k : kept) {
        // at() throws std::out_of_range for an entry index past the log.
        const vm::LogEntry &e = disk.log.entries.at(k.entry);
        data.assign(k.sectors * sector, '\0');
        if (!ReadAt(in.get(), data.data(), data.size(), e.dataOffset))
            return error = disk.logPath + ": entry " + std::to_string(k.entry) + " cut short", false;
        for (uint64_t s = 0; s < k.sectors; ++s) overlay[e.sector + s] = data.substr(s * sector, sector);
    }
    return true;
}

}  // namespace

std::optional<std::vector<Step>> OrderAcrossDisks(const std::vector<LoggedDisk> &disks, const std::string &trace,
                                                  std::string &error) {
    std::map<std::string, std::vector<Traced>> traced = ParseTrace(trace);
    std::set<std::string> taken;
    std::vector<std::pair<size_t, Step>> writes;  // (trace line, step)
    std::vector<Step> order;
    for (size_t d = 0; d < disks.size(); ++d) {
        const vm::WriteLog &log = disks[d].log;
        // Multisets of (byte offset, byte length), so repeated writes to one place each count.
        std::multiset<std::pair<uint64_t, uint64_t>> wanted;
        for (const vm::LogEntry &e : log.entries)
            if (e.Write()) wanted.insert({e.sector * log.sectorSize, e.sectors * log.sectorSize});
        const std::vector<Traced> *match = nullptr;
        static const std::vector<Traced> kNone;
        // A disk with no writes gets the empty list and takes no traced device.
        if (wanted.empty()) match = &kNone;  // a disk the run did not write
        // Devices are tried in the map's key order. The first one not yet taken whose writes form
        // the same multiset wins, so two disks with identical write sets get devices in key order.
        for (const auto &[blk, list] : traced) {
            if (match) break;
            // The size comparison rejects most devices before a multiset is built.
            if (taken.count(blk) || list.size() != wanted.size()) continue;
            std::multiset<std::pair<uint64_t, uint64_t>> have;
            for (const Traced &t : list) have.insert({t.offset, t.bytes});
            if (have == wanted) {
                taken.insert(blk);
                match = &list;
                break;
            }
        }
        if (!match) return error = disks[d].name + ": its " + std::to_string(wanted.size()) +
                                   " logged writes match no traced device", std::nullopt;
        // Each logged write takes the first traced write of its place and length not yet taken.
        std::vector<bool> used(match->size());
        for (size_t i = 0; i < log.entries.size(); ++i) {
            const vm::LogEntry &e = log.entries[i];
            if (!e.Write()) continue;
            for (size_t t = 0; t < match->size(); ++t) {
                if (used[t] || (*match)[t].offset != e.sector * log.sectorSize || (*match)[t].bytes != e.sectors * log.sectorSize)
                    continue;
                used[t] = true;
                writes.push_back({(*match)[t].line, {d, i}});
                break;
            }
        }
        // Entries before the disk's first write stand at the start.
        for (size_t i = 0; i < log.entries.size() && !log.entries[i].Write(); ++i) order.push_back({d, i});
    }
    // Sorting by trace line interleaves the disks. stable_sort keeps disk-then-log order for equal
    // lines.
    std::stable_sort(writes.begin(), writes.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    for (const auto &[line, step] : writes) {
        order.push_back(step);
        const vm::WriteLog &log = disks[step.disk].log;
        for (size_t i = step.entry + 1; i < log.entries.size() && !log.entries[i].Write(); ++i)
            order.push_back({step.disk, i});
    }
    return order;
}

std::vector<CacheState> VolatileCacheStates(const std::vector<LoggedDisk> &disks, const std::vector<Step> &order,
                                            size_t from, size_t randomSubsets, uint32_t seed) {
    // Each entry's place in the order across disks.
    std::vector<std::vector<size_t>> place(disks.size());
    // SIZE_MAX marks an entry absent from `order`. It never compares below a cut, so it counts as
    // not yet done.
    for (size_t d = 0; d < disks.size(); ++d) place[d].assign(disks[d].log.entries.size(), SIZE_MAX);
    for (size_t i = 0; i < order.size(); ++i) place[order[i].disk][order[i].entry] = i;

    auto whole = [&](size_t d, size_t entry) { return Kept{entry, disks[d].log.entries[entry].sectors}; };
    // What disk d keeps at a cut after `cut` steps when it loses every write it has not flushed
    // but those with FUA.
    auto flushed = [&](size_t d, size_t cut) {
        const std::vector<vm::LogEntry> &entries = disks[d].log.entries;
        size_t end = 0;  // entries before this one are flushed
        // `end` is one past the last flush placed before the cut. Example: [W0, F1, W2 with FUA,
        // W3], all before the cut, gives end = 2, and W0 and W2 are kept.
        for (size_t i = 0; i < entries.size(); ++i)
            if (place[d][i] < cut && entries[i].Flush()) end = i + 1;
        std::vector<Kept> kept;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].Write() && place[d][i] < cut && (i < end || (entries[i].flags & vm::kLogFua)))
                kept.push_back(whole(d, i));
        return kept;
    };

    std::vector<CacheState> states;
    for (size_t d = 0; d < disks.size(); ++d) {
        const std::vector<vm::LogEntry> &entries = disks[d].log.entries;
        size_t epochNumber = 0;
        // Each pass handles one epoch. `start` moves past the flush that closes it.
        for (size_t start = 0; start < entries.size();) {
            // The epoch: the entries from `start` up to the next flush (or the log's end).
            size_t end = start;
            while (end < entries.size() && !entries[end].Flush()) ++end;
            std::vector<size_t> writes, fua;
            for (size_t i = start; i < end; ++i)
                if (entries[i].Write()) ((entries[i].flags & vm::kLogFua) ? fua : writes).push_back(i);
            // `next` skips the closing flush. When `end` reached the log's end, `next` passes it
            // and the loop stops.
            const size_t next = end + 1;
            // Empty epochs are counted too, so the labels and random seeds of later epochs do not
            // depend on skipped ones.
            ++epochNumber;
            if (writes.empty() && fua.empty()) {
                start = next;
                continue;
            }
            // Both lists are ascending, so each back() is its largest index. `last` is the epoch's
            // final write.
            const size_t last = std::max(writes.empty() ? 0 : writes.back(), fua.empty() ? 0 : fua.back());
            // The cut falls right after that write's step, so every step before it, on any disk,
            // counts as done.
            const size_t cut = place[d][last] + 1;
            if (cut <= from || place[d][last] == SIZE_MAX) {
                start = next;
                continue;
            }
            // Each other disk keeps what it flushed by the cut. Slot d stays empty here and is
            // filled in `add`.
            std::vector<std::vector<Kept>> others(disks.size());
            for (size_t o = 0; o < disks.size(); ++o)
                if (o != d) others[o] = flushed(o, cut);
            // These are all of the disk's writes before the epoch, made durable by the flush that
            // closed the previous epoch.
            std::vector<Kept> before;
            for (size_t i = 0; i < start; ++i)
                if (entries[i].Write()) before.push_back(whole(d, i));
            const std::string epochLabel = disks[d].name + " epoch " + std::to_string(epochNumber) + " (entries " +
                                           std::to_string(start) + "-" + std::to_string(end - 1) + ", " +
                                           std::to_string(writes.size()) + " writes)";
            // Each state copies `others`, then puts this disk's earlier writes ahead of the
            // epoch's kept part, keeping log order.
            auto add = [&](const std::vector<Kept> &epochKept, const std::string &what) {
                CacheState s;
                s.kept = others;
                s.kept[d] = before;
                s.kept[d].insert(s.kept[d].end(), epochKept.begin(), epochKept.end());
                s.label = epochLabel + ": " + what;
                s.cut = cut;
                states.push_back(std::move(s));
            };
            // Subsets as masks over `writes`; FUA writes always kept.
            const size_t n = writes.size();
            std::set<std::vector<bool>> masks;
            // All 2^n masks are enumerated, at most 1024. For example, n = 3 gives the 8 masks
            // from 000 to 111.
            if (n <= 10) {
                for (uint64_t m = 0; m < (uint64_t{1} << n); ++m) {
                    std::vector<bool> mask(n);
                    for (size_t b = 0; b < n; ++b) mask[b] = ((m >> b) & 1) != 0;
                    masks.insert(mask);
                }
            } else {
                // Fixed masks come to 2n + 2 at most. With the random ones, std::set drops
                // duplicates, so an epoch yields at most 2n + 2 + randomSubsets masks.
                masks.insert(std::vector<bool>(n, false));
                masks.insert(std::vector<bool>(n, true));
                for (size_t b = 0; b < n; ++b) {
                    std::vector<bool> dropped(n, true), kept(n, false);
                    dropped[b] = false;
                    kept[b] = true;
                    masks.insert(dropped);
                    masks.insert(kept);
                }
                // Mixing in the disk and epoch varies the masks between epochs, while the same
                // seed repeats them run to run.
                std::mt19937 random(seed + static_cast<uint32_t>(d * 1000 + epochNumber));
                for (size_t r = 0; r < randomSubsets; ++r) {
                    std::vector<bool> mask(n);
                    // Each bit comes from the low bit of one draw.
                    for (size_t b = 0; b < n; ++b) mask[b] = (random() & 1) != 0;
                    masks.insert(mask);
                }
            }
            for (const std::vector<bool> &mask : masks) {
                std::vector<Kept> kept;
                std::string which;
                // Walks the epoch in log order, so `kept` stays in log order, as ContentOf needs
                // for overlapping writes.
                for (size_t i = start; i < end; ++i) {
                    const auto at = std::find(writes.begin(), writes.end(), i);
                    const bool isFua = std::find(fua.begin(), fua.end(), i) != fua.end();
                    if (isFua || (at != writes.end() && mask[static_cast<size_t>(at - writes.begin())])) {
                        kept.push_back(whole(d, i));
                        if (!isFua) which += (which.empty() ? "" : ",") + std::to_string(i);
                    }
                }
                // Counts the chosen non-FUA writes, matching `n`, which also excludes FUA writes.
                const size_t count = static_cast<size_t>(std::count(mask.begin(), mask.end(), true));
                add(kept, std::to_string(count) + " of " + std::to_string(n) + " kept {" + which + "}");
            }
            // Each multi-sector write torn: the epoch's other writes kept, its first half only.
            const uint64_t unit = std::max<uint64_t>(1, disks[d].atomicBytes / disks[d].log.sectorSize);
            for (size_t i = start; i < end; ++i) {
                if (!entries[i].Write()) continue;
                // The tear at the half, down to a unit's boundary (up when that is the write's start).
                const uint64_t first = entries[i].sector, stop = first + entries[i].sectors;
                // Example with unit 8: a write at sector 10 of 20 sectors tears at 16, keeping 6
                // sectors. A write at sector 8 of 4 sectors gives 8, is moved up to 16, reaches
                // stop 12, and is skipped.
                uint64_t tear = (first + entries[i].sectors / 2) / unit * unit;
                if (tear <= first) tear = (first / unit + 1) * unit;
                if (tear >= stop) continue;  // within one unit: written whole or not at all
                std::vector<Kept> kept;
                for (size_t j = start; j < end; ++j)
                    if (entries[j].Write()) kept.push_back(j == i ? Kept{j, tear - first} : whole(d, j));
                add(kept, "entry " + std::to_string(i) + " torn (" + std::to_string(tear - first) + " of " +
                              std::to_string(entries[i].sectors) + " sectors), the others kept");
            }
            start = next;
        }
    }
    return states;
}

// Uses the same relative sector sum as PrefixDigests, but over the overlay against the image file.
// Folding in d through Mix makes the same change on two different disks give different totals.
std::optional<Digest> StateDigest(const std::vector<LoggedDisk> &disks, const CacheState &state, std::string &error) {
    Digest total;
    for (size_t d = 0; d < disks.size(); ++d) {
        std::map<uint64_t, std::string> overlay;
        if (!ContentOf(disks[d], state.kept[d], overlay, error)) return std::nullopt;
        UniqueFd image(open(disks[d].image.c_str(), O_RDONLY | O_CLOEXEC));
        if (!image) return error = disks[d].image + ": " + strerror(errno), std::nullopt;
        const size_t sector = disks[d].log.sectorSize;
        Digest sum;
        std::string old(sector, '\0');
        for (const auto &[index, now] : overlay) {
            old.assign(sector, '\0');
            // Past the image's end, pread returns 0 bytes and leaves `old` as zeros. This matches
            // the zero growth in PrefixDigests.
            if (pread(image.get(), old.data(), sector, static_cast<off_t>(index * sector)) < 0)
                return error = disks[d].image + ": " + strerror(errno), std::nullopt;
            if (old == now) continue;
            const Digest after = HashSector(reinterpret_cast<const unsigned char *>(now.data()), sector, index);
            const Digest was = HashSector(reinterpret_cast<const unsigned char *>(old.data()), sector, index);
            sum.a += after.a - was.a;
            sum.b += after.b - was.b;
        }
        // Each disk's sum is chained into the total in disk order, so the result depends on which
        // disk holds which change.
        total.a = Mix(total.a ^ sum.a) + d;
        total.b = Mix(total.b + sum.b) ^ d;
    }
    return total;
}

bool SparseCopy(const std::string &from, const std::string &to, std::string &error) {
    UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    struct stat st {};
    // Setting the size first leaves every uncopied range, including a trailing hole, as a hole of
    // the right length.
    if (!in || !out || fstat(in.get(), &st) != 0 || ftruncate(out.get(), st.st_size) != 0)
        return error = "cannot copy " + from + " to " + to + ": " + strerror(errno), false;
    // Only the extents that hold data: the rest of the new file is a hole, read as zeros.
    for (off_t at = 0; at < st.st_size;) {
        // SEEK_DATA gives the start of the next data extent at or after `at`.
        off_t data = lseek(in.get(), at, SEEK_DATA);
        if (data < 0) break;  // ENXIO: no data after `at`
        // SEEK_HOLE gives where that extent ends. The end of the file always counts as a hole.
        off_t hole = lseek(in.get(), data, SEEK_HOLE);
        if (hole < 0) hole = st.st_size;
        for (off_t src = data, dst = data; src < hole;) {
            // copy_file_range advances src and dst itself, so the loop repeats until the extent is
            // copied. dst starts equal to src, so the data lands at the same offset.
            const ssize_t n = copy_file_range(in.get(), &src, out.get(), &dst, static_cast<size_t>(hole - src), 0);
            // A return of 0 stops the copy as a failure too.
            if (n <= 0) return error = "cannot copy " + from + ": " + strerror(errno), false;
        }
        at = hole;
    }
    return true;
}

bool MakeDisk(const LoggedDisk &disk, const std::vector<Kept> &kept, const std::string &target, std::string &error) {
    // The image is copied first, then the kept sectors are written over it. One pwrite per sector
    // means the overlay's last-write-wins content is what lands.
    if (!SparseCopy(disk.image, target, error)) return false;
    std::map<uint64_t, std::string> overlay;
    if (!ContentOf(disk, kept, overlay, error)) return false;
    // Opened without O_TRUNC so the copy just made stays in place under the overlay.
    UniqueFd out(open(target.c_str(), O_WRONLY | O_CLOEXEC));
    if (!out) return error = target + ": " + strerror(errno), false;
    const size_t sector = disk.log.sectorSize;
    for (const auto &[index, content] : overlay)
        if (pwrite(out.get(), content.data(), sector, static_cast<off_t>(index * sector)) != static_cast<ssize_t>(sector))
            return error = target + ": " + strerror(errno), false;
    return true;
}

}  // namespace powercut
