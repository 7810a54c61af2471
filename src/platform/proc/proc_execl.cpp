#include <cstdarg>

#include "platform/core/error.h"
#include "platform/core/unique.h"
#include "platform/proc/proc.h"
#include "platform/proc/proc_internal.h"

namespace {
constexpr const char kModule[] = "proc_execl.c";

// VLIBCExec passes at most this many arguments.
constexpr int kExecMaxArgs = 4;

// Runs argv[0] with argv after a fork with `flags`; the exit status or -1.
int RunAndWait(char **argv, int flags) {
    ChildWaitScope waitable;
    ChildProcess child = ChildProcess::Start(argv ? argv[0] : nullptr, argv, flags, 255);
    if (child.get() < 0) {
        VLIBC_ERR_SET(VLIBC_ERR_SYSTEM_FAILED);
        return -1;
    }
    // A signal, or a child that cannot be waited for, leaves its outcome unknown: a failure.
    std::optional<ExitStatus> status = child.Wait();
    if (!status || !status->exited()) {
        VLIBC_ERR_SET(VLIBC_ERR_SYSTEM_FAILED);
        return -1;
    }
    return status->code();
}
}  // namespace

int VLIBCExecl(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    UniqueHeap<char *> argv(ProcArgvBuild(path, args));
    va_end(args);
    return RunAndWait(argv.get(), flags);
}

int VLIBCExec(const char *path, ...) {
    va_list args;
    va_start(args, path);
    UniqueHeap<char *> argv(ProcArgvBuild(path, args));
    va_end(args);
    // An argument that would be dropped would run a different command.
    if (argv && ProcArgvCount(argv.get()) > kExecMaxArgs) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    return RunAndWait(argv.get(), VLIBC_FORK_FLAGS_BB);
}
