// Internals shared by the process-execution modules: the argument-vector
// builder, the null-I/O redirection, and the process-wide piped-child list
// with its spin lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

/// A calloc'ed vector {path, the variadic arguments up to NULL, NULL}; free() it.
/// NULL when memory runs out. Consumes `args` up to and including the NULL.
char **ProcArgvBuild(const char *path, va_list args);

/// The number of arguments after argv[0] in a vector from ProcArgvBuild.
int ProcArgvCount(char *const argv[]);

/// Opens "/dev/null" read-write and makes it the descriptors listed (each of
/// 0, 1, 2); the extra descriptor is closed when above 2. 0 or -1.
int ProcRedirectToNull(bool in, bool out, bool err);

/// The PATH every child gets, whatever the caller's was.
inline constexpr char VLIBC_CHILD_PATH[] = "/sbin:/bin:/usr/sbin:/usr/bin";

/// In a new child, before anything else: PATH becomes VLIBC_CHILD_PATH and every LD_*
/// variable and IFS of the caller go, so that no program or shell the child runs is
/// found, loaded or split as the caller's environment says.
void ProcChildEnvironment();

/// One open read pipe to a child.
struct ProcPipedChild {
    FILE *stream;
    pid_t pid;
    ProcPipedChild *next;
};

/// Head of the process-wide list, newest first. Guarded by the spin lock.
extern ProcPipedChild *gProcPipedChildren;

/// Takes the process-wide spin lock (atomic exchange; sched_yield every 65536 misses).
void ProcSpinLock();
/// Releases the process-wide spin lock.
void ProcSpinUnlock();

/// Holds the spin lock for a scope.
class ProcSpinGuard {
public:
    ProcSpinGuard() { ProcSpinLock(); }
    ~ProcSpinGuard() { ProcSpinUnlock(); }
    ProcSpinGuard(const ProcSpinGuard &) = delete;
    ProcSpinGuard &operator=(const ProcSpinGuard &) = delete;
};
