#include "files.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

bool CopyNewFile(const std::string &from, const std::string &to, mode_t mode, std::string *why) {
    UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        *why = ErrnoMessage("cannot open", from);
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
    bool writeFailed = false;
    bool copied = ReadChunks(in.get(), [&](const char *data, size_t n) {
        writeFailed = !ProcWriteAll(out.get(), data, n);
        return !writeFailed;
    });
    if (!copied) {
        *why = ErrnoMessage(writeFailed ? "cannot write" : "cannot read", writeFailed ? to : from);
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
