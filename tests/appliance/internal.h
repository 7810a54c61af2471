// Internals of the simulated appliance shared by its source files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <optional>
#include <string>
#include <vector>

namespace appliance::internal {

/// Where the first process keeps its staging area inside its own mount namespace.
inline constexpr const char kStage[] = "/tmp";
/// The appliance's root (overlay of the host's / with a tmpfs upper layer).
inline constexpr const char kRoot[] = "/tmp/root";
/// Records kept by the first process (syslog, install-flag bytes).
inline constexpr const char kState[] = "/tmp/state";
/// Disk images behind the loop devices.
inline constexpr const char kImages[] = "/tmp/images";

/// Commands on the control channel between the fixture and the first process.
inline constexpr char kCmdSync = 'S';  ///< drain syslog and install flag, then answer
inline constexpr char kCmdHold = 'H';  ///< keep the passed descriptor open until the end

/// Settings the first process needs before the fixture can reach inside.
struct FirstProcessSetup {
    std::string hostname;
    bool hwVersion = false;
    std::string hwVersionText;
    bool hwRevision = false;
    std::string hwRevisionText;
};

/// Body of the appliance's first process (PID 1 of its namespaces); never returns.
[[noreturn]] void FirstProcessMain(const FirstProcessSetup &setup, int control);

/// Joins the namespaces of process `pid`; with `chrootIn` also enters the appliance's root.
/// Returns false with errno set on failure. Call only in a single-threaded child.
bool EnterNamespaces(pid_t pid, bool chrootIn);

/// Sends one byte and optionally a descriptor over a unix socket.
bool SendWithFd(int sock, char cmd, int fd);
/// Receives one byte and optionally a descriptor (-1 when none came); false on EOF/error.
bool ReceiveWithFd(int sock, char *cmd, int *fd);

/// Writes all bytes, retrying on EINTR and short writes.
bool WriteAll(int fd, const void *data, size_t size);
/// Reads until EOF.
std::string ReadAll(int fd);
/// The whole file at `path`; nullopt when it cannot be opened.
std::optional<std::string> ReadPath(const std::string &path);

/// Makes `path` and its parents inside the current root.
inline bool MkdirP(const std::string &path, mode_t mode) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty()) continue;
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline std::string Dirname(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

/// Outcome of a forked child that joined the appliance.
struct ChildOutcome {
    int code = -1;      ///< exit code of the child, -1 when it did not exit normally
    std::string data;   ///< bytes the child sent back
};

/// Forks a child that joins the appliance's namespaces (and root with `chrootIn`) and
/// runs body(data) -> exit code; `data` travels back to the caller.
template <typename Body>
ChildOutcome CallInside(pid_t init, bool chrootIn, Body body) {
    ChildOutcome outcome;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return outcome;
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        close(p[0]);
        close(p[1]);
        return outcome;
    }
    if (child == 0) {
        close(p[0]);
        if (!EnterNamespaces(init, chrootIn)) _exit(254);
        // A second fork puts the body inside the PID namespace, so that /proc/self works.
        pid_t inner = fork();
        if (inner == 0) {
            std::string data;
            int code = body(data);
            WriteAll(p[1], data.data(), data.size());
            _exit(code & 0xff);
        }
        close(p[1]);
        int status = 0;
        while (inner > 0 && waitpid(inner, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(inner > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 255);
    }
    close(p[1]);
    outcome.data = ReadAll(p[0]);
    close(p[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
    return outcome;
}

}  // namespace appliance::internal
