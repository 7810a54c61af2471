// The atomic file writer: temporary file beside the target, complete and synced
// before it is renamed into place, the directory synced after.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/core/error.h"
#include "platform/core/unique.h"
#include "platform/fs/atomicfile.h"
#include "platform/proc/proc.h"

namespace {

constexpr int kNameAttempts = 100;
constexpr char kNameLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Six letters for a temporary name, different at every call.
void FillSuffix(std::string &name) {
    static unsigned long counter = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long value = static_cast<unsigned long long>(now.tv_nsec) ^
                               (static_cast<unsigned long long>(getpid()) << 20) ^ (++counter * 0x9E3779B97F4A7C15ULL);
    for (size_t i = name.size() - 6; i < name.size(); ++i) {
        name[i] = kNameLetters[value % (sizeof kNameLetters - 1)];
        value /= sizeof kNameLetters - 1;
    }
}

// Creates "<path>.XXXXXX" exclusively; the descriptor, and the name in *temp.
UniqueFd CreateTemporary(const char *path, mode_t createMode, std::string *temp) {
    *temp = std::string(path) + ".XXXXXX";
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        FillSuffix(*temp);
        UniqueFd fd(open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode));
        if (fd || errno != EEXIST) return fd;
    }
    return UniqueFd();
}

// The directory part of path ("." when it has none).
std::string DirectoryOf(const char *path) {
    std::string dir(path);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : dir.substr(0, slash);
}

bool SyncDirectory(const std::string &dir) {
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0;
}

bool SetAttributes(int fd, const ATOMIC_FILE_ATTRS &attrs) {
    if ((attrs.uid != static_cast<uid_t>(-1) || attrs.gid != static_cast<gid_t>(-1)) &&
        fchown(fd, attrs.uid, attrs.gid) != 0)
        return false;
    // After the owner: a change of owner can clear the set-id bits.
    return attrs.mode == kAtomicFileModeFromUmask || fchmod(fd, attrs.mode & 07777) == 0;
}

bool RenameIntoPlace(const char *from, const char *to, bool replace) {
    if (replace) return rename(from, to) == 0;
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0;
}

}  // namespace

ATOMIC_WRITE_STEP FileWriteAtomic(const char *path, std::string_view content, const ATOMIC_FILE_ATTRS &attrs) {
    if (!path || !*path) {
        errno = EINVAL;
        return ATOMIC_WRITE_STEP::Create;
    }
    std::string temp;
    UniqueFd fd = CreateTemporary(path, attrs.mode == kAtomicFileModeFromUmask ? 0666 : 0600, &temp);
    if (!fd) return ATOMIC_WRITE_STEP::Create;
    // Until the rename succeeds the temporary name goes on every way out.
    ScopeExit removeTemp([&temp] { unlink(temp.c_str()); });
    if (!SetAttributes(fd.get(), attrs)) return ATOMIC_WRITE_STEP::Attributes;
    if (!ProcWriteAll(fd.get(), content.data(), content.size()) || fsync(fd.get()) != 0 || close(fd.release()) != 0)
        return ATOMIC_WRITE_STEP::Write;
    if (!RenameIntoPlace(temp.c_str(), path, attrs.replace)) return ATOMIC_WRITE_STEP::Rename;
    removeTemp.dismiss();
    return SyncDirectory(DirectoryOf(path)) ? ATOMIC_WRITE_STEP::None : ATOMIC_WRITE_STEP::SyncDir;
}

uint32_t FileWriteAtomicErrorCode(ATOMIC_WRITE_STEP step) {
    switch (step) {
    case ATOMIC_WRITE_STEP::None: return 0;
    case ATOMIC_WRITE_STEP::Create: return VLIBC_ERR_OPEN_FAILED;
    case ATOMIC_WRITE_STEP::Rename: return VLIBC_ERR_RENAME_FAILED;
    case ATOMIC_WRITE_STEP::Write:
    case ATOMIC_WRITE_STEP::Attributes:
    case ATOMIC_WRITE_STEP::SyncDir: break;
    }
    return VLIBC_ERR_WRITE_FAILED;
}
