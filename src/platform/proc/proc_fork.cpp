#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/core/error.h"
#include "platform/locktable/locktable.h"
#include "platform/proc/proc.h"
#include "platform/proc/proc_internal.h"

namespace {
constexpr const char kModule[] = "proc_fork.c";

// Clears the environment but keeps PATH when it was set.
void KeepOnlyPath() {
    const char *path = getenv("PATH");
    std::string saved = path ? path : "";
    bool hadPath = path != nullptr;
    clearenv();
    if (hadPath) setenv("PATH", saved.c_str(), 1);
}

// The child's preparations, in their fixed order.
void PrepareChild(int flags) {
    if (flags & VLIBC_FORK_RESET_PRIO) setpriority(PRIO_PROCESS, 0, 0);
    if (flags & VLIBC_FORK_CLEAN_ENV) KeepOnlyPath();
    if (flags & VLIBC_FORK_RESET_LOCKS) VLIBCFileLockTableReset();
    if (flags & VLIBC_FORK_NULL_IO) ProcRedirectToNull(true, true, true);
    if (flags & VLIBC_FORK_SETSID) setsid();
    if (flags & VLIBC_FORK_CHDIR_ROOT) {
        if (chdir("/") != 0) {
            // Nothing to report from the child; it keeps its directory.
        }
    }
}
}  // namespace

pid_t VLIBCProcFork(int flags) {
    // Buffered output would otherwise be written by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        VLIBC_ERR_SET(VLIBC_ERR_FORK_FAILED);
        return -1;
    }
    if (pid == 0) PrepareChild(flags);
    return pid;
}
