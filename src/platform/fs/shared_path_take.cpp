// Taking a shared fixed name in "/tmp" for the program: see sharedpath.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/fs/sharedpath.h"

namespace {
constexpr const char kModule[] = "shared_path_take.c";

// A planted name can come back between removal and creation: a few rounds, then give up.
constexpr int kRounds = 3;

const char *KindOf(const struct stat &st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (st.st_nlink > 1) return "a file with more than one link";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "a file writable by others";
    return "a file";
}

// Ours, and nobody else can change what it holds. A directory of ours that others may
// write to is closed to them instead (it may hold a mount that cannot be removed).
bool IsOurs(const char *path, const struct stat &st, VELM_SHARED_KIND kind) {
    if (st.st_uid != geteuid()) return false;
    if (kind == VELM_SHARED_KIND::Directory)
        return S_ISDIR(st.st_mode) && (!(st.st_mode & (S_IWGRP | S_IWOTH)) || chmod(path, 0755) == 0);
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// Removes what is at path (it is not ours); false (logged) when it stays.
bool RemovePlanted(const char *path, const struct stat &st) {
    if ((S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path)) != 0 && errno != ENOENT) {
        int err = errno;
        VLOG("%s is %s of uid %u that cannot be removed, not used [%m]", path, KindOf(st), static_cast<unsigned>(st.st_uid));
        errno = err;
        return false;
    }
    VLOG("%s was %s of uid %u, replaced", path, KindOf(st), static_cast<unsigned>(st.st_uid));
    return true;
}

// Makes the name anew, exclusively and without following anything; false with errno.
bool Make(const char *path, VELM_SHARED_KIND kind) {
    if (kind == VELM_SHARED_KIND::Directory) return mkdir(path, 0755) == 0 && chmod(path, 0755) == 0;
    UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    return fd && fchmod(fd.get(), 0644) == 0 && close(fd.release()) == 0;
}
}  // namespace

VELM_SHARED_TAKE VELMSharedPathTake(const char *path, VELM_SHARED_KIND kind, bool create) {
    if (!path) {
        errno = EINVAL;
        return VELM_SHARED_TAKE::Failed;
    }
    for (int round = 0; round < kRounds; ++round) {
        struct stat st;
        if (lstat(path, &st) == 0) {
            if (IsOurs(path, st, kind)) return VELM_SHARED_TAKE::Ours;
            if (!RemovePlanted(path, st)) return VELM_SHARED_TAKE::Failed;
            continue;  // looked at again: something may have come back
        }
        if (errno != ENOENT) {
            VLOG("cannot look at %s [%m]", path);
            return VELM_SHARED_TAKE::Failed;
        }
        if (!create) return VELM_SHARED_TAKE::Absent;
        if (Make(path, kind)) return VELM_SHARED_TAKE::Ours;
        if (errno != EEXIST) {
            VLOG("cannot make %s [%m]", path);
            return VELM_SHARED_TAKE::Failed;
        }
    }
    VLOG("%s keeps coming back, not used", path);
    errno = EEXIST;
    return VELM_SHARED_TAKE::Failed;
}
