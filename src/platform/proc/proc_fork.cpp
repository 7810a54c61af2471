#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
    ProcChildEnvironment();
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

void ProcChildEnvironment() {
    // Names first: unsetenv changes the environment being walked.
    std::vector<std::string> dropped;
    for (char **entry = environ; entry && *entry; ++entry) {
        if (strncmp(*entry, "LD_", 3) != 0) continue;
        const char *equals = strchr(*entry, '=');
        dropped.emplace_back(*entry, equals ? static_cast<size_t>(equals - *entry) : strlen(*entry));
    }
    for (const std::string &name : dropped) unsetenv(name.c_str());
    unsetenv("IFS");
    setenv("PATH", VLIBC_CHILD_PATH, 1);
}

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
