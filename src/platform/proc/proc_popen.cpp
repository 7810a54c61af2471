#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/core/error.h"
#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/proc/proc.h"
#include "platform/proc/proc_internal.h"

namespace {
constexpr const char kModule[] = "proc_popen.c";

struct PopenMode {
    bool read;         // the parent reads the child's standard output ("r") or writes its input ("w")
    bool keepCloexec;  // "e": the parent's end stays close-on-exec
};

// Parses the mode letters; false for an unknown letter or not exactly one of "r" and "w".
bool ParseMode(const char *mode, PopenMode *out) {
    int r = 0, w = 0;
    out->keepCloexec = false;
    for (const char *c = mode; *c; ++c) {
        switch (*c) {
        case 'r': ++r; break;
        case 'w': ++w; break;
        case 'e': out->keepCloexec = true; break;
        case 'B':
        case 'E':
        case 'p': break;
        default: return false;
        }
    }
    if ((r > 0) == (w > 0)) return false;
    out->read = r > 0;
    return true;
}

// Makes fd the child's descriptor `target`; keeps it across exec when it already is.
void InstallChildEnd(int fd, int target) {
    if (fd == target) {
        int fl = fcntl(fd, F_GETFD);
        if (fl < 0 || fcntl(fd, F_SETFD, fl & ~FD_CLOEXEC) < 0) VLOG("fcntl failed, %m");
    } else {
        dup2(fd, target);
    }
}

// In the child, after its environment is set: the standard streams, and every other
// child's pipe dropped; the program is run next.
void SetUpPipedChild(int childEnd, const PopenMode &mode) {
    if (mode.read) {
        InstallChildEnd(childEnd, STDOUT_FILENO);
        ProcRedirectToNull(true, false, true);
    } else {
        InstallChildEnd(childEnd, STDIN_FILENO);
        ProcRedirectToNull(false, true, true);
    }
    // The lock was reset after the fork and this process has one thread.
    for (ProcPipedChild *c = gProcPipedChildren; c; c = c->next) {
        int fd = fileno(c->stream);
        if (fd > STDERR_FILENO) close(fd);
    }
}

// Starts the child with the list of piped children held still: the child's copy of the
// list is whole (the lock is released in the child after the fork).
ChildProcess StartPipedChild(const char *path, char *const argv[], int childEnd, const PopenMode &mode) {
    ProcSpinGuard lock;
    return ChildProcess::Start(path, argv, 0, 127, [childEnd, &mode] { SetUpPipedChild(childEnd, mode); });
}
}  // namespace

FILE *VLIBCPopenVector(const char *path, const char *mode, char *const argv[]) {
    PopenMode parsed{};
    if (!path || !mode || !argv || !ParseMode(mode, &parsed)) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        VLIBC_ERR_SET(VLIBC_ERR_PIPE_OR_PARSE);
        return nullptr;
    }
    UniqueFd parentEnd(parsed.read ? ends[0] : ends[1]);
    UniqueFd childEnd(parsed.read ? ends[1] : ends[0]);

    UniqueHeap<ProcPipedChild> record(static_cast<ProcPipedChild *>(calloc(1, sizeof(ProcPipedChild))));
    if (!record) {
        VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }

    ChildProcess child = StartPipedChild(path, argv, childEnd.get(), parsed);
    childEnd.reset();
    if (child.get() < 0) return nullptr;  // error state set by the fork
    // The parent's end is inherited by later programs unless "e" was given.
    if (!parsed.keepCloexec) {
        int fl = fcntl(parentEnd.get(), F_GETFD);
        if (fl < 0 || fcntl(parentEnd.get(), F_SETFD, fl & ~FD_CLOEXEC) < 0) VLOG("fcntl failed, %m");
    }
    FILE *stream = fdopen(parentEnd.get(), parsed.read ? "r" : "w");
    if (!stream) {
        VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
        // The child is of no use without our end: it is killed and reaped (by `child`).
        return nullptr;
    }
    (void)parentEnd.release();
    // From here the list holds the child, and VLIBCPclose reaps it.
    ProcPipedChild *piped = record.release();
    piped->pid = child.Release();
    piped->stream = stream;
    {
        ProcSpinGuard lock;
        piped->next = gProcPipedChildren;
        gProcPipedChildren = piped;
    }
    return stream;
}

FILE *VLIBCPopen(const char *path, const char *mode, ...) {
    va_list args;
    va_start(args, mode);
    UniqueHeap<char *> argv(ProcArgvBuild(path, args));
    va_end(args);
    if (!argv) {
        VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return VLIBCPopenVector(path, mode, argv.get());
}
