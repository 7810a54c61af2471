// Process execution: fork with preparations, run and wait, read pipes from
// children started without a shell, and I/O that retries after EINTR.
#pragma once

#include <sys/types.h>

#include <cstdio>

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
/// Runs path with the NULL-terminated arguments (no shell) and waits, with SA_NOCLDWAIT
/// lifted meanwhile. The child's exit status (255: exec failed; 0: already reaped), or
/// -1 (signal, wait or fork failure).
int VLIBCExecl(const char *path, int flags, ...);
/// VLIBCExecl with flags 0xBB and at most four arguments (further ones are dropped).
int VLIBCExec(const char *path, ...);
/// Forks; the child's standard streams go to /dev/null. As fork.
pid_t VLIBCProcForkCloseIO();
/// A stream reading the stdout of path run with the NULL-terminated arguments, or NULL.
/// Mode: exactly one of "r" (read stdout; stdin and stderr on /dev/null) and "w" (write
/// stdin; stdout and stderr on /dev/null); "e" keeps the parent's end close-on-exec;
/// "B", "E", "p" are accepted and change nothing. An exec failure is exit status 127.
FILE *VLIBCPopen(const char *path, const char *mode, ...);
/// The vector form of VLIBCPopen: argv is the full vector (argv[0] = path).
FILE *VLIBCPopenVector(const char *path, const char *mode, char *const argv[]);
/// Closes a VLIBCPopen stream and reaps its child: the raw wait status, or -1.
int VLIBCPclose(FILE *stream);
/// fgets retrying after EINTR (3 attempts); errno kept.
char *VLIBCProcFgets(char *buf, int size, FILE *stream);
/// write retrying after EINTR (3 attempts); errno kept. Byte count or -1.
ssize_t VLIBCProcWrite(int fd, const void *data, size_t length);

// A stream from VLIBCPopen, closed (and its child reaped) with VLIBCPclose.
struct PipeTraits {
    static FILE *Invalid() { return nullptr; }
    static void Close(FILE *f) { VLIBCPclose(f); }
};
using UniquePipe = UniqueHandle<FILE *, PipeTraits>;

/// A child process that its holder owns. Destroyed while the child is unreaped,
/// it kills the child (SIGKILL) and reaps it, so no way out leaves a child
/// behind. Move-only; errno is kept across the cleanup.
class ChildProcess {
public:
    /// Takes the pid of a started child (a pid of 0 or below is held as no child).
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess() { KillAndReap(); }
    ChildProcess(ChildProcess &&other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    ChildProcess &operator=(ChildProcess &&) = delete;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    /// The pid as given.
    pid_t get() const { return pid_; }
    /// To be called once waitpid has returned the child: nothing is left to reap.
    void MarkReaped() { pid_ = -1; }
    /// Kills and reaps the child now unless it was reaped already.
    void KillAndReap();

private:
    pid_t pid_;
};
