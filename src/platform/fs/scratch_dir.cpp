// The process's private scratch directory and the removal of leftovers.
#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/pathjoin.h"
#include "platform/core/unique.h"
#include "platform/fs/scratchdir.h"

namespace {
constexpr const char kModule[] = "scratch_dir.c";

struct ScratchState {
    int depth = 0;       // open scopes
    pid_t owner = 0;     // the process that made the directory
    char path[64] = {};  // empty until made
};
ScratchState gScratch;

int RemoveEntry(const char *path, const struct stat *, int type, struct FTW *) {
    if (type == FTW_DP) return rmdir(path) == 0 || errno == ENOENT ? 0 : -1;
    return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

// Removes a directory of ours and what is in it. Only root writes inside a root's
// 0700 directory, so nothing can be swapped in while it is walked; links are not followed.
bool RemoveTree(const char *path) {
    return nftw(path, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0;
}

// The pid in "updater.<pid>.XXXXXX", or 0 when the name is not a scratch directory's.
pid_t PidOfName(const char *name) {
    size_t prefix = strlen(VELM_SCRATCH_PREFIX);
    if (strncmp(name, VELM_SCRATCH_PREFIX, prefix) != 0) return 0;
    char *end = nullptr;
    errno = 0;
    long pid = strtol(name + prefix, &end, 10);
    if (errno != 0 || end == name + prefix || *end != '.' || strlen(end + 1) != 6 || pid <= 0) return 0;
    return static_cast<pid_t>(pid);
}

// A killed run's directory is removed when it is a directory of ours (never another
// user's, whatever its name) and its process is gone.
void RemoveLeftovers() {
    UniqueDir dir(opendir(VELM_SCRATCH_PARENT));
    if (!dir) return;
    while (const struct dirent *entry = readdir(dir.get())) {
        pid_t pid = PidOfName(entry->d_name);
        if (pid == 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        char path[sizeof gScratch.path];
        if (!PathJoin(path, VELM_SCRATCH_PARENT, entry->d_name)) continue;
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
        if (!RemoveTree(path)) VLOG("failed to remove the leftover scratch directory %s [%m]", path);
    }
}

bool MakeScratchDir() {
    if (gScratch.path[0] != '\0') return true;
    char path[sizeof gScratch.path];
    FormatInto(path, "%s/%s%d.XXXXXX", VELM_SCRATCH_PARENT, VELM_SCRATCH_PREFIX, static_cast<int>(getpid()));
    if (!mkdtemp(path)) {
        VLOG("failed to make a scratch directory in %s [%m]", VELM_SCRATCH_PARENT);
        return false;
    }
    static_assert(sizeof gScratch.path == sizeof path);
    memcpy(gScratch.path, path, sizeof path);
    gScratch.owner = getpid();
    RemoveLeftovers();
    return true;
}
}  // namespace

ScratchScope::ScratchScope() { ++gScratch.depth; }

ScratchScope::~ScratchScope() {
    if (--gScratch.depth > 0 || gScratch.path[0] == '\0') return;
    ErrnoKeeper keep;
    if (gScratch.owner == getpid() && !RemoveTree(gScratch.path))
        VLOG("failed to remove the scratch directory %s [%m]", gScratch.path);
    gScratch = ScratchState{};
}

bool VELMScratchPath(const char *name, char *buf, size_t size) {
    if (!name || !buf || size == 0 || gScratch.depth == 0) {
        errno = EINVAL;
        return false;
    }
    if (!MakeScratchDir()) return false;
    return PathJoin(buf, size, gScratch.path, name);
}
