// Process execution: fork with preparations, run and wait, read pipes from
// children started without a shell, and I/O that retries after EINTR.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <utility>

#include "platform/core/unique.h"

/// Fork preparation flags, applied in the child in this order: 0x80, 0x08, 0x02, 0x01, 0x20, 0x10.
enum : int {
    VLIBC_FORK_NULL_IO = 0x01,       ///< stdin/stdout/stderr to /dev/null
    VLIBC_FORK_RESET_LOCKS = 0x02,   ///< release the lock-file table
    VLIBC_FORK_CLEAN_ENV = 0x08,     ///< clear the environment but PATH
    VLIBC_FORK_CHDIR_ROOT = 0x10,    ///< chdir("/")
    VLIBC_FORK_SETSID = 0x20,        ///< new session
    VLIBC_FORK_RESET_PRIO = 0x80,    ///< setpriority 0
    VLIBC_FORK_FLAGS_AB = 0xAB,
    VLIBC_FORK_FLAGS_BB = 0xBB,
};

/// Flushes stdio and forks; the child applies `flags`. pid, 0 in the child, or -1.
pid_t VLIBCProcFork(int flags);
/// Runs path with the NULL-terminated arguments (no shell) and waits, with SIGCHLD's
/// no-child-wait or ignore lifted meanwhile. The child's exit status (255: exec failed),
/// or -1 (signal, a child that cannot be waited for, fork failure).
__attribute__((sentinel)) int VLIBCExecl(const char *path, int flags, ...);
/// VLIBCExecl with flags 0xBB and at most four arguments: more are refused
/// (VLIBC_ERR_BAD_PARAMETERS, -1, nothing run) rather than dropped.
__attribute__((sentinel)) int VLIBCExec(const char *path, ...);
/// Forks; the child's standard streams go to /dev/null. As fork.
pid_t VLIBCProcForkCloseIO();
/// A stream reading the stdout of path run with the NULL-terminated arguments, or NULL.
/// Mode: exactly one of "r" (read stdout; stdin and stderr on /dev/null) and "w" (write
/// stdin; stdout and stderr on /dev/null); "e" keeps the parent's end close-on-exec;
/// "B", "E", "p" are accepted and change nothing. An exec failure is exit status 127.
__attribute__((sentinel)) FILE *VLIBCPopen(const char *path, const char *mode, ...);
/// The vector form of VLIBCPopen: argv is the full vector (argv[0] = path).
FILE *VLIBCPopenVector(const char *path, const char *mode, char *const argv[]);
/// Closes a VLIBCPopen stream and reaps its child: the raw wait status, or -1 (also
/// when the child cannot be waited for).
int VLIBCPclose(FILE *stream);
/// fgets retrying after EINTR (3 attempts); errno kept.
char *VLIBCProcFgets(char *buf, int size, FILE *stream);
/// write retrying after EINTR (3 attempts); errno kept. Byte count or -1.
ssize_t VLIBCProcWrite(int fd, const void *data, size_t length);
/// Writes all `length` bytes, retrying short writes and EINTR. false with errno
/// (EIO for a write that wrote nothing) when a write fails.
bool ProcWriteAll(int fd, const void *data, size_t length);

// A stream from VLIBCPopen, closed (and its child reaped) with VLIBCPclose.
struct PipeTraits {
    static FILE *Invalid() { return nullptr; }
    static void Close(FILE *f) { VLIBCPclose(f); }
};
using UniquePipe = UniqueHandle<FILE *, PipeTraits>;

/// How a child ended, read from the wait word that waitpid reports for it:
/// exited with a code (0 to 255), or ended by a signal.
class ExitStatus {
public:
    /// Reads the wait word of an ended child.
    static ExitStatus FromWaitWord(int word) { return ExitStatus(word); }

    /// True when the child exited (with code()); false when a signal ended it.
    bool exited() const;
    /// The exit code (0 to 255), or -1 when a signal ended the child.
    int code() const;
    /// The signal that ended the child, or 0 when it exited.
    int signal() const;
    /// True when the child exited with code 0.
    bool success() const { return code() == 0; }
    /// The wait word again, for the interfaces whose result is that word.
    int word() const { return word_; }

private:
    explicit ExitStatus(int word) : word_(word) {}
    int word_;
};

/// A child process that its holder owns: the one way the library and the program
/// start, wait for and reap children. Destroyed while the child is unreaped, it
/// kills the child (SIGKILL) and reaps it, so no way out leaves a child behind.
/// Move-only; errno is kept across the cleanup.
class ChildProcess {
public:
    /// Forks with VLIBCProcFork(flags); the child calls `inChild` (when given), then runs
    /// path with the NULL-terminated argv (no shell) and ends with `execFailure` when that
    /// cannot be run (also when argv is NULL). get() below 0 when the fork failed (error
    /// state as VLIBCProcFork).
    static ChildProcess Start(const char *path, char *const argv[], int flags, int execFailure,
                              const std::function<void()> &inChild = nullptr);

    /// Takes the pid of a started child (a pid of 0 or below is held as no child:
    /// in the child of a fork, the holder owns nothing).
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess() { KillAndReap(); }
    ChildProcess(ChildProcess &&other) noexcept : pid_(other.pid_), pidfd_(std::move(other.pidfd_)), pidfdTried_(other.pidfdTried_) {
        other.pid_ = -1;
    }
    ChildProcess &operator=(ChildProcess &&) = delete;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    /// The pid as given.
    pid_t get() const { return pid_; }

    /// Waits for the child to end (retrying EINTR) and reaps it. Its exit status, or
    /// nullopt when it cannot be waited for (no child, or waitpid failed: errno says
    /// why, e.g. ECHILD when something else reaped it); nothing is left to reap then.
    std::optional<ExitStatus> Wait();

    /// Without blocking: Running, Ended (*status set, the child reaped), or
    /// Unwaitable as for Wait().
    enum class State { Running, Ended, Unwaitable };
    State Poll(std::optional<ExitStatus> *status);

    /// Waits until the child has ended or `timeoutMs` milliseconds have passed, without
    /// reaping it (Poll or Wait reap it). True when it has ended; false after the full time,
    /// which is all a wait can do without a process descriptor (an older kernel: it sleeps).
    bool WaitFor(int timeoutMs);

    /// Kills and reaps the child now unless it was reaped already.
    void KillAndReap();

    /// Gives the child up without waiting for it: its pid, which the caller now reaps.
    pid_t Release();

private:
    pid_t pid_;
    UniqueFd pidfd_;        // opened at the first WaitFor; readable once the child has ended
    bool pidfdTried_ = false;
};

/// Lets the children of its scope be waited for although SIGCHLD is ignored or set to
/// no-child-wait (either makes the kernel reap them, so that every wait fails with
/// ECHILD): SIGCHLD gets its default action meanwhile, and the old one back on every
/// path. errno is kept.
class ChildWaitScope {
public:
    ChildWaitScope();
    ~ChildWaitScope();
    ChildWaitScope(const ChildWaitScope &) = delete;
    ChildWaitScope &operator=(const ChildWaitScope &) = delete;

private:
    struct sigaction saved_ {};
    bool changed_ = false;
};
