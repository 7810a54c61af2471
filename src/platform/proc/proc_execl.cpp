#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>

#include "platform/core/error.h"
#include "platform/core/unique.h"
#include "platform/proc/proc.h"
#include "platform/proc/proc_internal.h"

namespace {
constexpr const char kModule[] = "proc_execl.c";

// Clears SA_NOCLDWAIT on SIGCHLD for its lifetime so the child can be waited for.
class ChildWaitEnabler {
public:
    ChildWaitEnabler() {
        if (sigaction(SIGCHLD, nullptr, &saved_) == 0 && (saved_.sa_flags & SA_NOCLDWAIT)) {
            struct sigaction waitable = saved_;
            waitable.sa_flags &= ~SA_NOCLDWAIT;
            changed_ = sigaction(SIGCHLD, &waitable, nullptr) == 0;
        }
    }
    ~ChildWaitEnabler() {
        if (changed_) {
            ErrnoKeeper keep;
            sigaction(SIGCHLD, &saved_, nullptr);
        }
    }
    ChildWaitEnabler(const ChildWaitEnabler &) = delete;
    ChildWaitEnabler &operator=(const ChildWaitEnabler &) = delete;

private:
    struct sigaction saved_ {};
    bool changed_ = false;
};

// Runs argv[0] with argv after a fork with `flags`; the exit status or -1.
int RunAndWait(char **argv, int flags) {
    ChildWaitEnabler waitable;
    pid_t pid = VLIBCProcFork(flags);
    if (pid == 0) {
        if (argv) execv(argv[0], argv);
        _exit(255);
    }
    if (pid < 0) {
        VLIBC_ERR_SET(VLIBC_ERR_SYSTEM_FAILED);
        return -1;
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        if (errno == ECHILD) return 0;
        VLIBC_ERR_SET(VLIBC_ERR_SYSTEM_FAILED);
        return -1;
    }
    if (!WIFEXITED(status)) {
        VLIBC_ERR_SET(VLIBC_ERR_SYSTEM_FAILED);
        return -1;
    }
    return WEXITSTATUS(status);
}
}  // namespace

int VLIBCExecl(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    UniqueHeap<char *> argv(ProcArgvBuild(path, args, kProcArgsUnlimited));
    va_end(args);
    return RunAndWait(argv.get(), flags);
}

int VLIBCExec(const char *path, ...) {
    va_list args;
    va_start(args, path);
    UniqueHeap<char *> argv(ProcArgvBuild(path, args, 4));
    va_end(args);
    return RunAndWait(argv.get(), VLIBC_FORK_FLAGS_BB);
}
