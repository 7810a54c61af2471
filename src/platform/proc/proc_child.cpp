// The owned child process, its exit status, and the scope in which children
// can be waited for whatever SIGCHLD's action is.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/core/unique.h"
#include "platform/proc/proc.h"

bool ExitStatus::exited() const { return WIFEXITED(word_); }

// A signal-ended child gives -1, which no real exit code (0 to 255) can be.
int ExitStatus::code() const { return exited() ? WEXITSTATUS(word_) : -1; }

int ExitStatus::signal() const { return WIFSIGNALED(word_) ? WTERMSIG(word_) : 0; }

ChildProcess ChildProcess::Start(const char *path, char *const argv[], int flags, int execFailure,
                                 const std::function<void()> &inChild) {
    pid_t pid = VLIBCProcFork(flags);
    // Only the child takes this branch. _exit skips the atexit handlers and stdio buffers copied
    // from the parent, and it is reached only when execv fails or path or argv is null.
    if (pid == 0) {
        if (inChild) inChild();
        if (path && argv) execv(path, argv);
        _exit(execFailure);
    }
    // A failed fork gives -1, held as no child, so the destructor does nothing.
    return ChildProcess(pid);
}

std::optional<ExitStatus> ChildProcess::Wait() {
    // No child is held here: it was never started, was released, or was already reaped.
    if (pid_ <= 0) {
        errno = ECHILD;
        return std::nullopt;
    }
    int word = 0;
    pid_t waited;
    do {
        waited = waitpid(pid_, &word, 0);
    } while (waited < 0 && errno == EINTR);
    // Reaped, or beyond reach (another waiter or the kernel reaped it): nothing is left to do.
    pid_ = -1;
    if (waited < 0) return std::nullopt;
    return ExitStatus::FromWaitWord(word);
}

ChildProcess::State ChildProcess::Poll(std::optional<ExitStatus> *status) {
    if (pid_ <= 0) {
        errno = ECHILD;
        return State::Unwaitable;
    }
    for (;;) {
        int word = 0;
        pid_t waited = waitpid(pid_, &word, WNOHANG);
        // With WNOHANG, 0 means the child still runs; it stays held for a later Poll or Wait.
        if (waited == 0) return State::Running;
        if (waited < 0 && errno == EINTR) continue;
        pid_ = -1;
        if (waited < 0) return State::Unwaitable;
        if (status) *status = ExitStatus::FromWaitWord(word);
        return State::Ended;
    }
}

namespace {
int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

bool ChildProcess::WaitFor(int timeoutMs) {
    // pidfd_open is tried once per object. A failure leaves the descriptor invalid, and the wait
    // then only sleeps.
    if (!pidfdTried_ && pid_ > 0) {
        pidfdTried_ = true;
        pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    }
    // For example, a 500 ms timeout at 10000 gives a deadline of 10500; after an EINTR at 10200,
    // poll resumes with 300 left.
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) return false;
        // A process descriptor becomes readable when its process has ended.
        pollfd fd{pidfd_.get(), POLLIN, 0};
        // A poll with no descriptors serves as a sleep that EINTR can cut short.
        int ready = pidfd_ ? poll(&fd, 1, static_cast<int>(left)) : poll(nullptr, 0, static_cast<int>(left));
        if (ready > 0) return true;
        if (ready == 0) return false;
        // A descriptor that cannot be polled is dropped: the rest of the time is slept.
        if (errno != EINTR) pidfd_.reset();
    }
}

pid_t ChildProcess::Release() {
    pid_t pid = pid_;
    pid_ = -1;
    // The descriptor refers to the released child, so it is closed with the handover.
    pidfd_.reset();
    return pid;
}

void ChildProcess::KillAndReap() {
    if (pid_ <= 0) return;
    // kill and waitpid change errno; the keeper gives the caller's value back.
    ErrnoKeeper keep;
    kill(pid_, SIGKILL);
    // Only EINTR is retried; ECHILD (already reaped) ends the wait.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

ChildWaitScope::ChildWaitScope() {
    if (sigaction(SIGCHLD, nullptr, &saved_) != 0) return;
    // SIG_IGN counts only for a plain handler, since with SA_SIGINFO the action is read as
    // sa_sigaction.
    const bool ignored = saved_.sa_handler == SIG_IGN && !(saved_.sa_flags & SA_SIGINFO);
    // When SIGCHLD is neither ignored nor set to SA_NOCLDWAIT, children stay waitable, and
    // changed_ stays false so the destructor restores nothing.
    if (!ignored && !(saved_.sa_flags & SA_NOCLDWAIT)) return;
    struct sigaction waitable = saved_;
    waitable.sa_flags &= ~SA_NOCLDWAIT;
    if (ignored) waitable.sa_handler = SIG_DFL;
    // The destructor puts the old action back only when this change took effect.
    changed_ = sigaction(SIGCHLD, &waitable, nullptr) == 0;
}

ChildWaitScope::~ChildWaitScope() {
    if (!changed_) return;
    ErrnoKeeper keep;
    sigaction(SIGCHLD, &saved_, nullptr);
}
