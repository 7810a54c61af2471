#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "crc32.h"
#include "extents.h"
#include "sink_thread.h"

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

// The size of the pieces a file of `size` bytes is copied in: small enough to stay in a core's
// cache between the read, the sum and the write. Pieces handed to a sink's thread are larger
// (1 MiB, still in the shared cache): each hand-over may wake a thread, and with a quarter of
// them the copy measured steadier on a loaded machine.
size_t CopyPieceSize(off_t size, bool handed) {
    return static_cast<size_t>(std::clamp<off_t>(size, 1, handed ? 1 << 20 : 256 << 10));
}

// Copies the data extents of `in` (size from copied->source) into `out`, reading each once;
// holes are left unwritten and summed as zeros; the file is cut to its size at the end so a
// trailing hole stays. A piece is summed right after it is read, while it is still in the
// processor's cache, and written from there: the data crosses memory once, as in a plain read
// and write. With `sums` (the SHA-256, slower than the CRC), the pieces are read
// into its buffers and handed to its thread, which sums them beside the reads, CRC and writes of
// the next ones.
bool CopyExtents(int in, int out, CopiedFile *copied, SinkThread *sums, std::string *failure) {
    const off_t size = copied->source.st_size;
    const size_t piece = CopyPieceSize(size, sums != nullptr);
    std::unique_ptr<char[]> buffer;
    if (!sums) buffer = std::make_unique_for_overwrite<char[]>(piece);
    uint32_t crc = 0;
    bool writeFailed = false;
    const bool done = ForEachExtentInto(
        in, size, piece, [&] { return sums ? sums->Lend() : buffer.get(); },
        [&](off_t offset, const char *data, size_t n) {
            crc = Crc32(crc, data, n);
            if (sums) sums->Hand(n);  // the sink only reads the piece, as the write below does
            writeFailed = lseek(out, offset, SEEK_SET) < 0 || !ProcWriteAll(out, data, n);
            return !writeFailed;
        },
        [&](uint64_t zeros) {
            crc = Crc32Zeros(crc, zeros);
            if (sums) sums->HandZeros(zeros);
        });
    if (!done || ftruncate(out, size) != 0) {
        *failure = !done && !writeFailed ? "cannot read" : "cannot write";
        return false;
    }
    copied->crc = crc;
    copied->size = static_cast<long>(size);
    return true;
}

}  // namespace

bool FolderNames(const std::string &dir, std::vector<std::string> *names, std::string *why) {
    UniqueDir d(opendir(dir.c_str()));
    if (!d) {
        *why = ErrnoMessage("cannot read the folder", dir);
        return false;
    }
    errno = 0;
    while (struct dirent *e = readdir(d.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    if (errno != 0) {
        *why = ErrnoMessage("cannot read the folder", dir);
        return false;
    }
    std::sort(names->begin(), names->end());
    return true;
}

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

bool OpenRegularFile(const std::string &path, UniqueFd *fd, struct stat *st, std::string *why) {
    fd->reset(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!*fd || fstat(fd->get(), st) != 0) {
        const int err = errno;  // kept for callers that report errno
        *why = err == ELOOP ? path + ": a symbolic link (not followed)" : ErrnoMessage("cannot open", path);
        errno = err;
        return false;
    }
    if (!S_ISREG(st->st_mode)) {
        *why = path + ": not a regular file";
        errno = EINVAL;
        return false;
    }
    return true;
}

bool ReadRegularFile(const std::string &path, size_t max, const std::string &bound, std::string *content,
                     std::string *why) {
    UniqueFd fd;
    struct stat st;
    if (!OpenRegularFile(path, &fd, &st, why)) return false;
    if (static_cast<uint64_t>(st.st_size) > max) {
        *why = path + ": larger than " + bound + " (" + std::to_string(st.st_size) + " bytes)";
        return false;
    }
    content->clear();
    const bool read = ReadChunks(fd.get(), [&](const char *data, size_t n) {
        content->append(data, n);
        return content->size() <= max;  // a file that grows while it is read stays bounded
    });
    if (read) return true;
    *why = content->size() > max ? path + ": larger than " + bound : ErrnoMessage("cannot read", path);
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
    std::optional<SinkThread> sums;  // the sink's thread: stopped and joined on every failure
    if (copied->sums) sums.emplace(copied->sums, CopyPieceSize(copied->source.st_size, true));
    if (!CopyExtents(in.get(), out.get(), copied, sums ? &*sums : nullptr, &failure)) {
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
    // The sink catches up while the copy is flushed; its sum is complete from here on.
    if (sums) sums->Finish();
    removePartial.dismiss();
    return true;
}

bool ReplaceFile(const std::string &path, std::string_view content, mode_t mode, std::string *why) {
    return WriteAtomically(path, content, mode, true, why);
}

bool SetTime(const std::string &path, time_t when, std::string *why) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        *why = ErrnoMessage("cannot set the time of", path);
        return false;
    }
    return true;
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
