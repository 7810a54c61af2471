/*
 * Tests the process helpers: the exec wrappers with their exit-status mapping, argument limit and
 * handling of SIGCHLD settings; the fork flags; the popen/pclose pair and its descriptor hygiene;
 * ChildProcess ownership with ExitStatus decoding; and the I/O helpers that must survive
 * interruptions and short writes. Helpers at the top read files, count open descriptors and
 * redirect standard output for a scope. Several tests install a handler without SA_RESTART and an
 * interval timer so that waits, reads and writes get interrupted. The original signal settings are
 * mostly restored before any expectation runs, so a failing check does not leave them in place.
 */
#include "platform/proc/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/proc/proc_internal.h"
#include "support/test_support.h"

namespace {

// Appends 512-byte chunks until fread returns 0 at end or error. On a popen stream this also waits
// until the child closes its side.
std::string ReadAll(FILE *f) {
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

std::string ReadFile(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    // The sentinel text never equals an expected output, so an absent file fails the comparison
    // instead of matching an empty result.
    if (!f) return "<missing>";
    std::string s = ReadAll(f);
    fclose(f);
    return s;
}

// Counts the entries of /proc/self/fd, skipping "." and "..". The directory's own descriptor is
// counted on every call, so it cancels out when two counts are compared.
int CountOpenFds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

// Sends the test's standard output into a file for its lifetime.
class StdoutToFile {
public:
    // Flushes first so earlier buffered output still reaches the real stdout, keeps a duplicate of
    // descriptor 1, then points descriptor 1 at the truncated file. The temporary descriptor is
    // closed because dup2 holds its own reference. Children forked during the scope inherit the
    // file as stdout.
    explicit StdoutToFile(const std::string &path) {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    // Flushes again so output buffered inside the scope lands in the file before the saved
    // descriptor is put back.
    ~StdoutToFile() {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

// Installing this empty handler without SA_RESTART turns SIGALRM, whose default action ends the
// process, into interrupted calls.
void NoteSignal(int) {}

TEST(ProcExec, ReturnsTheChildsExitStatus) {
    TempDir dir;
    std::string notExecutable = dir.path() + "/plain";
    ASSERT_EQ(system(("/usr/bin/touch " + notExecutable).c_str()), 0);
    // The path lies under a directory that does not exist, so rm -rf has nothing to remove yet
    // still exits 0.
    std::string missing = dir.path() + "/missing/deeper";

    struct Case {
        const char *name;
        int result;
        int expected;
    } cases[] = {
        {"rm -rf of a missing path", VLIBCExec("/bin/rm", "-rf", missing.c_str(), nullptr), 0},
        {"non-executable file", VLIBCExec(notExecutable.c_str(), nullptr), 255},
        {"absent program", VLIBCExecl((dir.path() + "/none").c_str(), 0, nullptr), 255},
        {"exit status passed on", VLIBCExecl("/bin/sh", 0, "-c", "exit 3", nullptr), 3},
        {"exit status 255", VLIBCExecl("/bin/sh", 0xAB, "-c", "exit 255", nullptr), 255},
        // sh -c CMD NAME ARGS...: $# counts the arguments after NAME.
        {"VLIBCExec passes four arguments", VLIBCExec("/bin/sh", "-c", "exit $#", "name", "a", nullptr), 1},
        {"VLIBCExec stops at the NULL", VLIBCExec("/bin/sh", "-c", "exit $#", nullptr), 0},
        {"VLIBCExecl passes every argument", VLIBCExecl("/bin/sh", 0, "-c", "exit $#", "name", "a", "b", "c", "d", nullptr), 4},
    };
    // Every call already ran while the array was built. Both failing execs give 255, the same
    // value a real exit 255 gives.
    for (const Case &c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

// A fifth argument would be dropped and a different command run: the call is refused.
TEST(ProcExec, ExecRefusesAnArgumentItWouldDrop) {
    TempDir dir;
    const std::string marker = dir.path() + "/ran";
    // Resets the recorded error so that a code seen afterwards comes from the call under test.
    VLIBCErrorRecord(0, nullptr, 0);
    // After the path there are five arguments, "-c", script, "name", marker and "extra", one more
    // than the four the earlier case shows pass through. The call returns -1 and the shell never
    // runs, so the marker file must not exist.
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "touch \"$1\"", "name", marker.c_str(), "extra", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(VLIBCErrorFileText(), "proc_execl.c");
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command ran";
}

TEST(ProcExec, SignalledChildIsAFailure) {
    VLIBCErrorRecord(0, nullptr, 0);
    // The shell kills itself with SIGKILL. A signalled child gives -1 with a system-failure code
    // instead of a status number.
    EXPECT_EQ(VLIBCExecl("/bin/sh", 0, "-c", "kill -KILL $$", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_SYSTEM_FAILED);
    EXPECT_STREQ(VLIBCErrorFileText(), "proc_execl.c");
}

TEST(ProcExec, WaitsDespiteNoChildWaitAndRestoresIt) {
    // With SA_NOCLDWAIT the kernel reaps children itself, so a plain waitpid would find none. The
    // exec must still return 7 and leave this setting as it found it.
    struct sigaction original {}, noWait {}, after {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &original), 0);
    noWait.sa_handler = SIG_DFL;
    noWait.sa_flags = SA_NOCLDWAIT;
    sigemptyset(&noWait.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &noWait, nullptr), 0);

    int rcStatus = VLIBCExecl("/bin/sh", 0, "-c", "exit 7", nullptr);
    // A snapshot is taken between the two calls so the success path and the failure path are each
    // checked for restoring the setting.
    sigaction(SIGCHLD, nullptr, &after);
    int rcSignal = VLIBCExecl("/bin/sh", 0, "-c", "kill -KILL $$", nullptr);
    struct sigaction afterSignal {};
    sigaction(SIGCHLD, nullptr, &afterSignal);
    sigaction(SIGCHLD, &original, nullptr);

    EXPECT_EQ(rcStatus, 7);
    EXPECT_TRUE(after.sa_flags & SA_NOCLDWAIT) << "setting not restored";
    EXPECT_EQ(rcSignal, -1);
    EXPECT_TRUE(afterSignal.sa_flags & SA_NOCLDWAIT) << "setting not restored on the failure path";
}

// SIGCHLD ignored (as a parent can hand it down across exec) would let the kernel
// reap the child: both exec functions still return its real status, and the
// setting is back afterwards. A wait interrupted by a signal is repeated, not given up.
TEST(ProcExec, WaitRulesForIgnoredChildSignalAndInterruptions) {
    struct sigaction original {}, ignore {}, after {}, quiet {}, oldAlarm {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &original), 0);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, nullptr), 0);
    // /bin/false exits 1. Both wrappers must report that 1 even though an ignored SIGCHLD would
    // let the kernel discard the status.
    int failing = VLIBCExecl("/bin/false", 0, nullptr);
    int failingExec = VLIBCExec("/bin/false", nullptr);
    int exited = VLIBCExecl("/bin/sh", 0, "-c", "exit 3", nullptr);
    int succeeding = VLIBCExec("/bin/true", nullptr);
    sigaction(SIGCHLD, nullptr, &after);
    sigaction(SIGCHLD, &original, nullptr);
    EXPECT_EQ(failing, 1);
    EXPECT_EQ(failingExec, 1);
    EXPECT_EQ(exited, 3);
    EXPECT_EQ(succeeding, 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN) << "setting not restored";

    quiet.sa_handler = NoteSignal;  // no SA_RESTART: waitpid fails with EINTR
    sigemptyset(&quiet.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &quiet, &oldAlarm), 0);
    itimerval ticks{};
    // The timer fires every 20 ms, so the 0.2 s child interrupts the wait about ten times. Only a
    // wait retried after each EINTR gets back status 5.
    ticks.it_value.tv_usec = 20000;
    ticks.it_interval.tv_usec = 20000;
    setitimer(ITIMER_REAL, &ticks, nullptr);
    int interrupted = VLIBCExecl("/bin/sh", 0, "-c", "sleep 0.2; exit 5", nullptr);
    itimerval off{};
    // The timer is stopped before the old handler returns, so no late SIGALRM meets the default
    // action.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &oldAlarm, nullptr);
    EXPECT_EQ(interrupted, 5);
}

// A child forked while the piped-child lock is held starts with it free.
TEST(ProcPopen, SpinLockIsFreeInAForkedChild) {
    FILE *f = VLIBCPopen("/bin/true", "r", nullptr);  // the lock's module is in use
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(VLIBCPclose(f), 0);
    // The lock is taken just before the fork, so the child starts from a held copy. If the child's
    // own lock call spins, alarm kills it, and the exit check below catches that.
    ProcSpinLock();
    pid_t pid = fork();
    if (pid == 0) {
        alarm(5);  // a lock left taken would spin here for ever
        ProcSpinLock();
        ProcSpinUnlock();
        _exit(0);
    }
    // The lock is released before the assert so that a failed fork does not leave it held.
    ProcSpinUnlock();
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The one reading of a child's end: exited with a code, or ended by a signal.
TEST(ChildProcess, WaitReadsHowTheChildEnded) {
    struct Case {
        const char *name;
        void (*body)();
        bool exited;
        int code;
        int signal;
    } cases[] = {
        {"exit 0", [] { _exit(0); }, true, 0, 0},
        {"exit 3", [] { _exit(3); }, true, 3, 0},
        {"exit 256", [] { _exit(256); }, true, 0, 0},
        {"SIGSEGV", [] { raise(SIGSEGV); }, false, -1, SIGSEGV},
        {"abort", [] { abort(); }, false, -1, SIGABRT},
    };
    for (const Case &c : cases) {
        ChildProcess child(fork());
        if (child.get() == 0) {
            // Resets SIGSEGV to its default in the child so that raise really terminates it, even
            // if the runner installed a handler.
            signal(SIGSEGV, SIG_DFL);
            c.body();
            // This is reached only if the body returns, and 99 then fails the comparison.
            _exit(99);
        }
        ASSERT_GT(child.get(), 0);
        std::optional<ExitStatus> status = child.Wait();
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_EQ(status->exited(), c.exited) << c.name;
        EXPECT_EQ(status->code(), c.code) << c.name;
        EXPECT_EQ(status->signal(), c.signal) << c.name;
        // success() holds only for exit code 0. Signalled cases carry code -1, so they are never
        // successes.
        EXPECT_EQ(status->success(), c.code == 0) << c.name;
        // Reaped: waiting again finds no child, and nothing is killed on the way out.
        EXPECT_FALSE(child.Wait().has_value()) << c.name;
    }
}

TEST(ChildProcess, StartPollAndKillWhenDropped) {
    char *sleeper[] = {const_cast<char *>("sleep"), const_cast<char *>("30"), nullptr};
    pid_t pid;
    {
        // The last argument is the exit status the child uses if the exec fails, as the 201 case
        // below shows. A 30 s sleep is still running when polled, and leaving the block drops the
        // object unreaped.
        ChildProcess child = ChildProcess::Start("/bin/sleep", sleeper, 0, 255);
        ASSERT_GT(child.get(), 0);
        pid = child.get();
        std::optional<ExitStatus> status;
        EXPECT_EQ(child.Poll(&status), ChildProcess::State::Running);
        EXPECT_FALSE(status.has_value());
    }
    // Dropped unreaped: killed and reaped, so the pid names no child of ours any more.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    // ECHILD confirms the pid is no longer an unwaited child of this process.
    EXPECT_EQ(errno, ECHILD);

    char *missing[] = {const_cast<char *>("missing"), nullptr};
    ChildProcess failed = ChildProcess::Start("/nonexistent/program", missing, 0, 201);
    std::optional<ExitStatus> status;
    ChildProcess::State state;
    while ((state = failed.Poll(&status)) == ChildProcess::State::Running) usleep(1000);
    ASSERT_EQ(state, ChildProcess::State::Ended);
    EXPECT_EQ(status->code(), 201);
    EXPECT_EQ(failed.Poll(&status), ChildProcess::State::Unwaitable);
}

// A child the kernel reaped behind the holder's back cannot be judged: no status.
TEST(ChildProcess, ReapedBehindTheHoldersBackHasNoStatus) {
    // With SIGCHLD ignored the kernel reaps the child, so Wait gets no status. errno is copied at
    // once because the following sigaction call may change it.
    struct sigaction original {}, ignore {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &original), 0);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, nullptr), 0);
    ChildProcess child(fork());
    if (child.get() == 0) _exit(0);
    std::optional<ExitStatus> status = child.Wait();
    int error = errno;
    sigaction(SIGCHLD, &original, nullptr);
    EXPECT_FALSE(status.has_value());
    EXPECT_EQ(error, ECHILD);
}

// The file is truncated for each case. With flags 0, echo's line lands in it; both other flag
// values must leave it empty.
TEST(ProcFork, NullIoFlagSendsOutputToDevNull) {
    TempDir dir;
    std::string out = dir.path() + "/out";
    struct Case {
        int flags;
        const char *expected;
    } cases[] = {{0, "hello\n"}, {VLIBC_FORK_NULL_IO, ""}, {VLIBC_FORK_FLAGS_AB, ""}};
    for (const Case &c : cases) {
        {
            StdoutToFile redirect(out);
            EXPECT_EQ(VLIBCExecl("/bin/echo", c.flags, "hello", nullptr), 0);
        }
        // The file is read after the redirect scope has closed, so everything has been flushed
        // into it.
        EXPECT_EQ(ReadFile(out), c.expected) << "flags " << c.flags;
    }
}

// Each preparation is checked inside the child, which reports through its exit status.
TEST(ProcFork, ChildPreparations) {
    // The marker is set in the parent so that the environment-cleaning case can check it is gone
    // in the child.
    setenv("PROC_TEST_MARKER", "1", 1);
    struct Case {
        const char *name;
        int flags;
        bool (*check)();
    } cases[] = {
        {"0x08 keeps PATH only", VLIBC_FORK_CLEAN_ENV,
         [] { return getenv("PROC_TEST_MARKER") == nullptr && getenv("PATH") != nullptr && environ[0] && !environ[1]; }},
        {"without 0x08 the environment stays", 0, [] { return getenv("PROC_TEST_MARKER") != nullptr; }},
        {"0x20 new session", VLIBC_FORK_SETSID, [] { return getsid(0) == getpid(); }},
        {"0x10 root directory", VLIBC_FORK_CHDIR_ROOT,
         [] {
             char cwd[64];
             // A 64-byte buffer suffices: longer paths make getcwd fail, which correctly fails the
             // check since "/" is expected.
             return getcwd(cwd, sizeof cwd) && strcmp(cwd, "/") == 0;
         }},
        {"0x80 priority reset", VLIBC_FORK_RESET_PRIO, [] { return getpriority(PRIO_PROCESS, 0) == 0; }},
        {"0x01 all three streams on /dev/null", VLIBC_FORK_NULL_IO,
         [] {
             struct stat null {}, s {};
             stat("/dev/null", &null);
             for (int fd = 0; fd < 3; ++fd) {
                 // All three standard descriptors must be character devices with the same device
                 // number as /dev/null.
                 if (fstat(fd, &s) != 0 || s.st_rdev != null.st_rdev || !S_ISCHR(s.st_mode)) return false;
             }
             return true;
         }},
    };
    for (const Case &c : cases) {
        // A niceness above 0 in the parent makes the 0x80 reset visible.
        int oldPrio = getpriority(PRIO_PROCESS, 0);
        setpriority(PRIO_PROCESS, 0, 5);
        pid_t pid = VLIBCProcFork(c.flags);
        // The child runs only the check and leaves through _exit, so gtest code never continues in
        // it.
        if (pid == 0) _exit(c.check() ? 0 : 1);
        // The priority is restored immediately in the parent, before the assert can return early.
        setpriority(PRIO_PROCESS, 0, oldPrio);
        ASSERT_GT(pid, 0);
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    }
    unsetenv("PROC_TEST_MARKER");
}

TEST(ProcForkCloseIO, ChildStreamsGoToDevNull) {
    TempDir dir;
    std::string out = dir.path() + "/out";
    pid_t pid;
    {
        StdoutToFile redirect(out);
        // The fork happens inside the redirect, so the child would inherit the file as stdout. Its
        // write must succeed (exit 2 marks a short write) yet reach /dev/null, leaving the file
        // empty.
        pid = VLIBCProcForkCloseIO();
        if (pid == 0) {
            if (write(STDOUT_FILENO, "leak\n", 5) != 5) _exit(2);
            _exit(0);
        }
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(out), "");
}

TEST(ProcPopen, ReadsTheChildsOutputAndReturnsTheWaitStatus) {
    // The argument after the script becomes $0, so the second line echoes "it's". The apostrophe
    // arriving intact shows the arguments are not re-parsed. Exit 4 is read back from pclose as a
    // raw wait status.
    FILE *f = VLIBCPopen("/bin/sh", "r", "-c", "echo 'a b'; echo \"$0\"; exit 4", "it's", nullptr);
    ASSERT_NE(f, nullptr);
    char line[64];
    ASSERT_NE(VLIBCProcFgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "a b\n");
    ASSERT_NE(VLIBCProcFgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "it's\n");
    // Once the child's output ends, the third read returns null.
    EXPECT_EQ(VLIBCProcFgets(line, sizeof line, f), nullptr);
    int status = VLIBCPclose(f);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);

    // An exec failure shows as exit status 127.
    f = VLIBCPopen("/nonexistent/program", "r", nullptr);
    ASSERT_NE(f, nullptr);
    // The failed exec writes nothing, so the stream reads as empty.
    EXPECT_EQ(ReadAll(f), "");
    status = VLIBCPclose(f);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(ProcPopen, RefusesBadModesAndParameters) {
    struct Case {
        const char *name;
        const char *path;
        const char *mode;
    } cases[] = {
        {"both r and w", "/bin/true", "rw"},   {"unknown letter", "/bin/true", "x"}, {"neither r nor w", "/bin/true", "e"},
        {"empty mode", "/bin/true", ""},       {"r with unknown", "/bin/true", "rx"}, {"NULL mode", "/bin/true", nullptr},
        {"NULL path", nullptr, "r"},
    };
    // The error is reset for each case so the code comes from this call. The mode must name
    // exactly one of r or w and no unknown letter.
    for (const Case &c : cases) {
        VLIBCErrorRecord(0, nullptr, 0);
        EXPECT_EQ(VLIBCPopen(c.path, c.mode, nullptr), nullptr) << c.name;
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETERS) << c.name;
    }
    // The accepted companion letters.
    FILE *f = VLIBCPopen("/bin/true", "reBEp", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(VLIBCPclose(f), 0);
}

TEST(ProcPopen, ChildHoldsNoOtherChildsPipe) {
    // Two endless writers: the first ends by SIGPIPE as soon as its stream is
    // closed, which needs the second child not to hold the first pipe's read end.
    alarm(20);  // a leaked descriptor would otherwise hang here
    FILE *first = VLIBCPopen("/usr/bin/yes", "r", nullptr);
    FILE *second = VLIBCPopen("/usr/bin/yes", "r", nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Closing the first stream leaves its writer with no reader, so SIGPIPE ends it. A leaked read
    // end in the second child would keep the first writer blocked instead.
    int status = VLIBCPclose(first);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    status = VLIBCPclose(second);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    alarm(0);

    // Seen from inside: a later child holds no descriptor of an earlier child's pipe.
    FILE *a = VLIBCPopen("/bin/sleep", "r", "0", nullptr);
    ASSERT_NE(a, nullptr);
    char pipeName[64] = {};
    // readlink does not terminate its result. The zeroed buffer, read with one byte to spare,
    // keeps a's pipe name a valid string.
    ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(fileno(a))).c_str(), pipeName, sizeof pipeName - 1), 0);
    // $$ is the shell's own pid, so the listing shows b's descriptors. They must include its
    // output pipe but not a's pipe.
    FILE *b = VLIBCPopen("/bin/sh", "r", "-c", "ls -l /proc/$$/fd", nullptr);
    ASSERT_NE(b, nullptr);
    std::string fds = ReadAll(b);
    // b is closed first so that a's pipe stays open for the whole listing.
    VLIBCPclose(b);
    VLIBCPclose(a);
    EXPECT_NE(fds.find("pipe:"), std::string::npos) << fds;  // its own output pipe
    EXPECT_EQ(fds.find(pipeName), std::string::npos) << pipeName << " in\n" << fds;
}

TEST(ProcPclose, RefusesAForeignStreamAndLeavesItOpen) {
    FILE *f = fopen("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    VLIBCErrorRecord(0, nullptr, 0);
    // A stream not made by popen is refused with -1 and a child-failure code, and its descriptor
    // must still be valid afterwards.
    EXPECT_EQ(VLIBCPclose(f), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_CHILD_FAILED);
    EXPECT_GE(fcntl(fileno(f), F_GETFD), 0) << "stream was closed";
    fclose(f);

    VLIBCErrorRecord(0, nullptr, 0);
    EXPECT_EQ(VLIBCPclose(nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETERS);
}

TEST(ProcExec, NoDescriptorLeakedOverAThousandCalls) {
    int before = CountOpenFds();
    // 500 rounds, each with one exec and one popen/pclose, make 1000 calls. The open-descriptor
    // count must match the starting one.
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(VLIBCExecl("/bin/true", 0, nullptr), 0);
        FILE *f = VLIBCPopen("/bin/true", "r", nullptr);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(VLIBCPclose(f), 0);
    }
    EXPECT_EQ(CountOpenFds(), before);
}

// Writes cut short by a signal (a pipe that its reader drains slowly) are carried on to the end.
TEST(ProcIo, WriteAllCarriesShortWritesToTheEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // 1 MiB is pushed through a pipe whose reader sleeps 100 µs per 4 KiB read, so writes block
    // and the 5 ms timer cuts them short.
    const std::string data(1 << 20, 'v');
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        close(fds[1]);
        size_t total = 0;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) {
            total += static_cast<size_t>(n);
            usleep(100);
        }
        // The reader exits 0 only after receiving all 1 << 20 = 1048576 bytes.
        _exit(total == (1u << 20) ? 0 : 1);
    }
    close(fds[0]);
    struct sigaction quiet {}, old {};
    quiet.sa_handler = NoteSignal;  // no SA_RESTART: a blocked write returns what it wrote
    sigemptyset(&quiet.sa_mask);
    sigaction(SIGALRM, &quiet, &old);
    itimerval ticks{};
    ticks.it_value.tv_usec = 5000;
    ticks.it_interval.tv_usec = 5000;
    setitimer(ITIMER_REAL, &ticks, nullptr);
    bool written = ProcWriteAll(fds[1], data.data(), data.size());
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    // Closing the write end gives the reader end-of-file, so it can finish and exit.
    close(fds[1]);
    int status = -1;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(written);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Every write to /dev/full fails with ENOSPC. ProcWriteAll must return false and leave that
    // errno for the caller.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    EXPECT_FALSE(ProcWriteAll(full, "x", 1));
    EXPECT_EQ(errno, ENOSPC);
    close(full);
}

TEST(ProcIo, RetriesAfterInterruptionAndKeepsErrno) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(fds[0]);
        // The writer waits 300 ms, while the single timer fires at 50 ms and interrupts the
        // blocked read. Fgets must retry and still return "late\n".
        usleep(300 * 1000);
        if (write(fds[1], "late\n", 5) != 5) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    struct sigaction quiet {}, old {};
    quiet.sa_handler = NoteSignal;  // no SA_RESTART: the read fails with EINTR
    sigemptyset(&quiet.sa_mask);
    sigaction(SIGALRM, &quiet, &old);
    itimerval once{};
    once.it_value.tv_usec = 50000;
    setitimer(ITIMER_REAL, &once, nullptr);

    FILE *f = fdopen(fds[0], "r");
    char line[16];
    // Sentinel value: Fgets must restore errno after the EINTR it absorbed.
    errno = 1234;
    char *got = VLIBCProcFgets(line, sizeof line, f);
    int errnoAfter = errno;
    sigaction(SIGALRM, &old, nullptr);
    fclose(f);
    waitpid(writer, nullptr, 0);

    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(line, "late\n");
    EXPECT_EQ(errnoAfter, 1234);

    // None of these calls, failing or succeeding, may change errno. Zero length, descriptor -1 and
    // a null buffer are refused for writes, and a null buffer, size 0 or a null stream for Fgets.
    errno = 77;
    EXPECT_EQ(VLIBCProcWrite(STDERR_FILENO, "", 0), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBCProcWrite(-1, "x", 1), -1);
    EXPECT_EQ(VLIBCProcWrite(STDERR_FILENO, nullptr, 1), -1);
    EXPECT_EQ(VLIBCProcFgets(nullptr, 4, stdin), nullptr);
    EXPECT_EQ(VLIBCProcFgets(line, 0, stdin), nullptr);
    EXPECT_EQ(VLIBCProcFgets(line, 4, nullptr), nullptr);
    int nul = open("/dev/null", O_WRONLY);
    // A valid write to /dev/null returns the byte count, 3.
    EXPECT_EQ(VLIBCProcWrite(nul, "abc", 3), 3);
    close(nul);
    EXPECT_EQ(errno, 77);
}

}  // namespace
