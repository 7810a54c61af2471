#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "proc.h"
#include "proc_internal.h"

namespace {
constexpr const char kModule[] = "proc_fork_close_io.c";
}  // namespace

pid_t VLIBCProcForkCloseIO() {
    // Buffered output would otherwise be written by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "%s:%d fork error, errno=%m", kModule, __LINE__);
        return -1;
    }
    if (pid == 0) ProcRedirectToNull(true, true, true);
    return pid;
}
