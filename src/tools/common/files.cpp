#include "files.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "crc32.h"

#include "platform/core/unique.h"
#include "platform/fs/atomicfile.h"
#include "platform/proc/proc.h"

namespace tools {
namespace {

// Reads fd to its end, handing each chunk to `consume` (which returns false to stop).
// False on a read error (errno set) or when `consume` stopped.
template <typename F>
bool ReadChunks(int fd, F consume) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!consume(buf, static_cast<size_t>(n))) return false;
    }
}

// The message for a failed atomic write of path.
std::string AtomicWriteMessage(ATOMIC_WRITE_STEP step, const std::string &path) {
    switch (step) {
    case ATOMIC_WRITE_STEP::Create: return ErrnoMessage("cannot create a temporary file for", path);
    case ATOMIC_WRITE_STEP::Rename: return ErrnoMessage(errno == EEXIST ? "cannot create" : "cannot rename a temporary file to", path);
    case ATOMIC_WRITE_STEP::SyncDir: return ErrnoMessage("cannot sync the directory of", path);
    case ATOMIC_WRITE_STEP::None:
    case ATOMIC_WRITE_STEP::Write:
    case ATOMIC_WRITE_STEP::Attributes: break;
    }
    return ErrnoMessage("cannot write", path);
}

// Writes path with the atomic file writer; false with the message in *why.
bool WriteAtomically(const std::string &path, std::string_view content, mode_t mode, bool replace, std::string *why) {
    ATOMIC_FILE_ATTRS attrs{mode};
    attrs.replace = replace;
    ATOMIC_WRITE_STEP step = FileWriteAtomic(path.c_str(), content, attrs);
    if (step == ATOMIC_WRITE_STEP::None) return true;
    *why = AtomicWriteMessage(step, path);
    return false;
}

// Syncs and closes a descriptor that was written; false when either fails.
bool SyncAndClose(UniqueFd &fd) {
    if (fsync(fd.get()) != 0) return false;
    return close(fd.release()) == 0;
}

// Copies pieces of one file to the same offsets of another and sums them in order. A piece
// is summed right after it is read, while it is still in the processor's cache, and written
// from there: the data crosses memory once, as in a plain read and write.
class SummingCopier {
public:
    SummingCopier(int in, int out, off_t fileSize)
        : in_(in), out_(out), piece_(static_cast<size_t>(std::clamp<off_t>(fileSize, 1, kPiece))),
          buffer_(std::make_unique_for_overwrite<char[]>(piece_)) {}

    // Copies `size` bytes at `offset`. False with the failing step in *failure ("cannot read"
    // or "cannot write"), errno set.
    bool Copy(off_t offset, off_t size, std::string *failure) {
        char *buf = buffer_.get();
        while (size > 0) {
            const size_t want = static_cast<size_t>(std::min<off_t>(size, static_cast<off_t>(piece_)));
            ssize_t n = pread(in_, buf, want, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = EIO;  // the file became shorter
                *failure = "cannot read";
                return false;
            }
            crc_ = Crc32(crc_, buf, static_cast<size_t>(n));
            if (lseek(out_, offset, SEEK_SET) < 0 || !ProcWriteAll(out_, buf, static_cast<size_t>(n))) {
                *failure = "cannot write";
                return false;
            }
            offset += n;
            size -= n;
        }
        return true;
    }

    // Sums `count` zero bytes (a hole) without reading them.
    void Zeros(uint64_t count) { crc_ = Crc32Zeros(crc_, count); }

    // The CRC-32 of everything so far.
    uint32_t Sum() const { return crc_; }

private:
    // Small enough to stay in a core's cache between the read, the sum and the write.
    static constexpr off_t kPiece = 256 << 10;
    const int in_;
    const int out_;
    const size_t piece_;
    std::unique_ptr<char[]> buffer_;
    uint32_t crc_ = 0;
};

// Copies the data extents of `in` (size from copied->source) into `out`; holes are left
// unwritten and summed as zeros; the file is cut to its size at the end so a trailing hole stays.
bool CopyExtents(int in, int out, CopiedFile *copied, std::string *failure) {
    const off_t size = copied->source.st_size;
    SummingCopier copier(in, out, size);
    for (off_t at = 0; at < size;) {
        off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) data = size;  // only a hole up to the end
        else if (data < 0) data = at;                 // no hole support: all of it is data
        if (data > size) data = size;
        copier.Zeros(static_cast<uint64_t>(data - at));
        at = data;
        if (at >= size) break;
        off_t hole = lseek(in, at, SEEK_HOLE);
        if (hole < 0 || hole > size) hole = size;
        if (!copier.Copy(at, hole - at, failure)) return false;
        at = hole;
    }
    if (ftruncate(out, size) != 0) {
        *failure = "cannot write";
        return false;
    }
    copied->crc = copier.Sum();
    copied->size = static_cast<long>(size);
    return true;
}

}  // namespace

std::string ErrnoMessage(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + strerror(errno);
}

bool ReadWholeFile(const std::string &path, std::string *content, std::string *why) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        *why = ErrnoMessage("cannot open", path);
        return false;
    }
    content->clear();
    if (ReadChunks(fd.get(), [&](const char *data, size_t n) {
            content->append(data, n);
            return true;
        }))
        return true;
    *why = ErrnoMessage("cannot read", path);
    return false;
}

bool WriteNewFile(const std::string &path, std::string_view content, mode_t mode, std::string *why) {
    return WriteAtomically(path, content, mode, false, why);
}

bool CopyNewFile(const std::string &from, const std::string &to, mode_t mode, CopiedFile *copied, std::string *why) {
    UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in || fstat(in.get(), &copied->source) != 0) {
        *why = ErrnoMessage("cannot open", from);
        return false;
    }
    if (!S_ISREG(copied->source.st_mode)) {
        *why = "not a regular file: " + from;
        return false;
    }
    UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!out) {
        *why = ErrnoMessage("cannot create", to);
        return false;
    }
    ScopeExit removePartial([&] {
        out.reset();
        unlink(to.c_str());
    });
    if (fchmod(out.get(), mode) != 0) {
        *why = ErrnoMessage("cannot set the mode of", to);
        return false;
    }
    const std::string writeFailure = "cannot write";
    std::string failure;
    if (!CopyExtents(in.get(), out.get(), copied, &failure)) {
        *why = ErrnoMessage(failure, failure == writeFailure ? to : from);
        return false;
    }
    // The bytes summed are the file only if it stood still while it was read.
    struct stat after;
    if (fstat(in.get(), &after) != 0 || after.st_size != copied->source.st_size ||
        after.st_mtim.tv_sec != copied->source.st_mtim.tv_sec || after.st_mtim.tv_nsec != copied->source.st_mtim.tv_nsec) {
        *why = "file changed while it was read: " + from;
        return false;
    }
    const struct timespec times[2] = {copied->source.st_atim, copied->source.st_mtim};
    if (futimens(out.get(), times) != 0) {
        *why = ErrnoMessage("cannot set the times of", to);
        return false;
    }
    if (!SyncAndClose(out)) {
        *why = ErrnoMessage("cannot write", to);
        return false;
    }
    removePartial.dismiss();
    return true;
}

bool ReplaceFile(const std::string &path, std::string_view content, mode_t mode, std::string *why) {
    return WriteAtomically(path, content, mode, true, why);
}

bool SyncDirectory(const std::string &path, std::string *why) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || fsync(fd.get()) != 0) {
        *why = ErrnoMessage("cannot sync", path);
        return false;
    }
    return true;
}

void RemoveTree(const std::string &path) {
    ErrnoKeeper keep;
    nftw(
        path.c_str(),
        [](const char *name, const struct stat *, int type, struct FTW *) {
            if (type == FTW_DP) rmdir(name);
            else unlink(name);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace tools
