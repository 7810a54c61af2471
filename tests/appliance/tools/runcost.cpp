// The benchmark's probe inside the appliance: the cost of one program run with
// its children left out, the commands that run started, and those commands
// replayed alone.
//
//   runcost measure OUT PROGRAM [ARGS...]
//     Runs PROGRAM traced for nothing but its exit: at that stop, while its
//     memory is still mapped, it reads the program's own figures from /proc:
//     the CPU time of its thread ("schedstat", nanoseconds; children never
//     count there, a process's CPU is its own), user and system ticks ("stat")
//     and the peak resident size VmHWM ("status"; a child's memory is its own
//     too). The wall time runs from the fork to that stop. Writes one line
//     "wall_ns cpu_ns utime_ticks stime_ticks hwm_kib exit_status" to OUT.
//     The tracing costs the program one stop per signal it gets (SIGCHLD when
//     a child ends) and nothing else.
//   runcost capture OUT PROGRAM [ARGS...]
//     Runs PROGRAM traced through its forks: every command that the program or
//     one of its forks executes is written to OUT with its working directory
//     and what the program had mounted at "/tmp/bootmnt" (the command itself is
//     let go untraced); so are the program's sleeps (their requested length)
//     and the time its mount and umount calls took.
//   runcost replay IN
//     Runs the commands of a capture one after the other, each in its working
//     directory with the same mount at "/tmp/bootmnt", output to /dev/null,
//     and prints "replay_ns commands failed" (failed: nonzero exit statuses).
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr const char kBootMount[] = "/tmp/bootmnt";

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts argv traced from its first instruction; -1 on failure.
pid_t StartTraced(char **argv) {
    pid_t child = fork();
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
        execv(argv[0], argv);
        _exit(127);
    }
    if (child < 0) return -1;
    int status = 0;
    // The exec stops the child with SIGTRAP before its first instruction.
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return -1;
    return child;
}

// ---- measure ----

struct OwnFigures {
    int64_t cpuNs = -1;
    long utime = -1, stime = -1, hwmKiB = -1;
};

OwnFigures ReadOwnFigures(pid_t pid) {
    OwnFigures f;
    const std::string base = "/proc/" + std::to_string(pid);
    std::istringstream(ReadText(base + "/schedstat")) >> f.cpuNs;
    std::string stat = ReadText(base + "/stat");
    // Fields after the command name (which may hold blanks): state is field 3, utime 14, stime 15.
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) f.utime = std::strtol(field.c_str(), nullptr, 10);
            if (i == 15) f.stime = std::strtol(field.c_str(), nullptr, 10);
        }
    }
    std::istringstream status(ReadText(base + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) f.hwmKiB = std::strtol(line.c_str() + 6, nullptr, 10);
    return f;
}

int Measure(const char *out, char **argv) {
    const int64_t start = NowNs();
    pid_t child = StartTraced(argv);
    if (child < 0) return 2;
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    ptrace(PTRACE_CONT, child, nullptr, nullptr);
    OwnFigures figures;
    int64_t end = 0;
    int status = 0;
    for (;;) {
        if (waitpid(child, &status, 0) != child) {
            if (errno == EINTR) continue;
            return 2;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            end = NowNs();
            figures = ReadOwnFigures(child);
            ptrace(PTRACE_CONT, child, nullptr, nullptr);
        } else {
            // A signal for the program: deliver it.
            ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(WSTOPSIG(status))));  // NOLINT(performance-no-int-to-ptr): ptrace takes addresses and data as pointers
        }
    }
    int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE *f = fopen(out, "w");
    if (!f) return 2;
    fprintf(f, "%lld %lld %ld %ld %ld %d\n", static_cast<long long>(end - start), static_cast<long long>(figures.cpuNs),
            figures.utime, figures.stime, figures.hwmKiB, exitStatus);
    return fclose(f) == 0 ? 0 : 2;
}

// ---- capture ----

// A text in a tracee's memory (at most 4095 bytes).
std::string PeekString(pid_t pid, uint64_t address) {
    std::string text;
    while (address && text.size() < 4095) {
        errno = 0;
        long word = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void *>(address), nullptr);  // NOLINT(performance-no-int-to-ptr): ptrace takes addresses and data as pointers
        if (errno != 0) break;
        const char *bytes = reinterpret_cast<const char *>(&word);
        for (size_t i = 0; i < sizeof word; ++i) {
            if (bytes[i] == '\0') return text;
            text.push_back(bytes[i]);
        }
        address += sizeof word;
    }
    return text;
}

// One record of a capture: fields separated by NUL, ended by a newline after a NUL.
void PutRecord(FILE *out, const std::vector<std::string> &fields) {
    for (const std::string &field : fields) {
        fwrite(field.data(), 1, field.size(), out);
        fputc('\0', out);
    }
    fputc('\n', out);
}

std::vector<std::string> SplitNul(const std::string &text) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

void RecordCommand(FILE *out, pid_t pid, const std::string &bootMount) {
    const std::string base = "/proc/" + std::to_string(pid);
    char exe[4096] = {}, cwd[4096] = {};
    if (readlink((base + "/exe").c_str(), exe, sizeof exe - 1) < 0) return;
    if (readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1) < 0) return;
    std::vector<std::string> fields{"cmd", cwd, bootMount, exe};
    for (const std::string &arg : SplitNul(ReadText(base + "/cmdline"))) fields.push_back(arg);
    PutRecord(out, fields);
}

int Capture(const char *outPath, char **argv) {
    FILE *out = fopen(outPath, "w");
    if (!out) return 2;
    pid_t root = StartTraced(argv);
    if (root < 0) return 2;
    ptrace(PTRACE_SETOPTIONS, root, nullptr,
           PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
               PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    ptrace(PTRACE_SYSCALL, root, nullptr, nullptr);
    struct Call {
        int64_t start;
        uint64_t nr;
        std::string mount;  // "TYPE SOURCE" of a mount at the boot mount point; "" for an unmount of it
        bool boot;          // the call's target is the boot mount point
    };
    std::map<pid_t, Call> calls;          // mount and umount calls in progress
    std::string bootMount;                // what the program has mounted at the boot mount point
    std::map<pid_t, bool> started;        // new tracees whose first stop was seen
    int64_t sleptNs = 0, mountNs = 0;
    int rootStatus = 0;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;  // no tracee left
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (pid == root) rootStatus = status;
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        const int sig = WSTOPSIG(status);
        const int event = status >> 16;
        if (event == PTRACE_EVENT_EXEC) {
            // Every traced process is the program or a fork of it: this exec starts a command.
            RecordCommand(out, pid, bootMount);
            ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
            continue;
        }
        if (sig == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info) > 0) {  // NOLINT(performance-no-int-to-ptr): ptrace takes addresses and data as pointers
                if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                    const uint64_t nr = info.entry.nr;
                    uint64_t request = 0;
                    if (nr == SYS_nanosleep) request = info.entry.args[0];
                    if (nr == SYS_clock_nanosleep && !(info.entry.args[1] & TIMER_ABSTIME))
                        request = info.entry.args[2];
                    if (request) {
                        errno = 0;
                        long sec = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void *>(request), nullptr);  // NOLINT(performance-no-int-to-ptr): ptrace takes addresses and data as pointers
                        long nsec = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void *>(request + 8), nullptr);  // NOLINT(performance-no-int-to-ptr): ptrace takes addresses and data as pointers
                        if (errno == 0) sleptNs += static_cast<int64_t>(sec) * 1000000000 + nsec;
                    }
                    if (nr == SYS_mount) {
                        const std::string target = PeekString(pid, info.entry.args[1]);
                        calls[pid] = {NowNs(), nr,
                                      PeekString(pid, info.entry.args[2]) + " " + PeekString(pid, info.entry.args[0]),
                                      target == kBootMount};
                    } else if (nr == SYS_umount2) {
                        calls[pid] = {NowNs(), nr, "", PeekString(pid, info.entry.args[0]) == kBootMount};
                    }
                } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
                    auto call = calls.find(pid);
                    if (call != calls.end()) {
                        mountNs += NowNs() - call->second.start;
                        if (call->second.boot && info.exit.rval == 0) bootMount = call->second.mount;
                        calls.erase(call);
                    }
                }
            }
            ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
            continue;
        }
        if (event != 0 || (sig == SIGSTOP && !started[pid] && pid != root)) {
            // A fork event, or the first stop of a new tracee.
            started[pid] = true;
            ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
            continue;
        }
        started[pid] = true;
        ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(sig)));  // NOLINT(performance-no-int-to-ptr): ptrace takes addresses and data as pointers
    }
    PutRecord(out, {"sleep", std::to_string(sleptNs)});
    PutRecord(out, {"mount", std::to_string(mountNs)});
    PutRecord(out, {"exit", std::to_string(WIFEXITED(rootStatus) ? WEXITSTATUS(rootStatus) : -1)});
    return fclose(out) == 0 ? 0 : 2;
}

// ---- replay ----

// Puts "TYPE SOURCE" (or nothing) at the boot mount point, as the program had it.
bool SetBootMount(const std::string &want, std::string &current) {
    if (want == current) return true;
    if (!current.empty() && umount2(kBootMount, 0) != 0) return false;
    current.clear();
    if (want.empty()) return true;
    std::istringstream fields(want);
    std::string type, source;
    fields >> type >> source;
    mkdir(kBootMount, 0777);
    if (mount(source.c_str(), kBootMount, type.c_str(), MS_SILENT, nullptr) != 0) return false;
    current = want;
    return true;
}

int Replay(const char *inPath) {
    std::string text = ReadText(inPath);
    int64_t totalNs = 0;
    int commands = 0, failed = 0;
    std::string mounted;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(std::string("\0\n", 2), at);
        if (end == std::string::npos) break;
        std::vector<std::string> fields = SplitNul(text.substr(at, end + 1 - at));
        at = end + 2;
        if (fields.size() < 5 || fields[0] != "cmd") continue;
        if (!SetBootMount(fields[2], mounted)) {
            fprintf(stderr, "runcost: cannot mount %s at %s: %s\n", fields[2].c_str(), kBootMount, strerror(errno));
            return 2;
        }
        std::vector<char *> args;
        for (size_t i = 4; i < fields.size(); ++i) args.push_back(fields[i].data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, fields[1].c_str());
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int64_t start = NowNs();
        pid_t child = -1;
        int rc = posix_spawn(&child, fields[3].c_str(), &actions, nullptr, args.data(), environ);
        int status = 0;
        if (rc == 0)
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        totalNs += NowNs() - start;
        posix_spawn_file_actions_destroy(&actions);
        ++commands;
        if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    SetBootMount("", mounted);
    printf("%lld %d %d\n", static_cast<long long>(totalNs), commands, failed);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "measure" && argc > 3) return Measure(argv[2], argv + 3);
    if (mode == "capture" && argc > 3) return Capture(argv[2], argv + 3);
    if (mode == "replay" && argc == 3) return Replay(argv[2]);
    fprintf(stderr,
            "usage: runcost measure OUT PROGRAM [ARGS...]\n"
            "       runcost capture OUT PROGRAM [ARGS...]\n"
            "       runcost replay IN\n");
    return 64;
}
