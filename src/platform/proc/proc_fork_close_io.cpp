#include "platform/core/log.h"
#include "platform/proc/proc.h"

namespace {
constexpr const char kModule[] = "proc_fork_close_io.c";
}  // namespace

pid_t VLIBCProcForkCloseIO() {
    // The child's standard streams go to /dev/null, as with every fork of the library.
    pid_t pid = VLIBCProcFork(VLIBC_FORK_NULL_IO);
    if (pid < 0) VLOG("fork error, errno=%m");
    return pid;
}
