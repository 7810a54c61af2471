#include <unistd.h>

#include <cstdio>

#include "platform/core/log.h"
#include "platform/proc/proc.h"
#include "platform/proc/proc_internal.h"

namespace {
constexpr const char kModule[] = "proc_fork_close_io.c";
}  // namespace

pid_t VLIBCProcForkCloseIO() {
    // Buffered output would otherwise be written by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        VLOG("fork error, errno=%m");
        return -1;
    }
    if (pid == 0) {
        ProcChildEnvironment();
        ProcRedirectToNull(true, true, true);
    }
    return pid;
}
