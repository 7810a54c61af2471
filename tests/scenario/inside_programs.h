// Programs started from a callable that runs inside the appliance, so that their
// exit statuses come back as values (see inside_value.h) rather than as the text a
// shell script prints.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

namespace inside {

/// Starts argv (the program's path first) in cwd with the environment the appliance
/// gives its programs, its output thrown away. The child's pid, or -1.
inline pid_t StartProgram(const std::vector<std::string> &argv, const std::string &cwd) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    char *env[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), const_cast<char *>("HOME=/root"),
                   const_cast<char *>("LANG=C"), nullptr};
    execve(args[0], args.data(), env);
    _exit(127);
}

/// Waits for a program StartProgram started: its exit status 0..255, or -1 when it was
/// not started or ended by a signal.
inline int WaitProgram(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

/// Runs argv in cwd to its end: its exit status as WaitProgram gives it.
inline int RunProgram(const std::vector<std::string> &argv, const std::string &cwd) {
    return WaitProgram(StartProgram(argv, cwd));
}

/// The exit statuses of two runs of a program started together.
struct TwoExits {
    int first;
    int second;
    bool operator==(const TwoExits &) const = default;
};
[[maybe_unused]] inline void PrintTo(const TwoExits &e, std::ostream *os) {
    *os << "{first " << e.first << ", second " << e.second << "}";
}

/// Starts argv twice in cwd, the second without waiting for the first, and waits for both.
inline TwoExits RunTwiceTogether(const std::vector<std::string> &argv, const std::string &cwd) {
    pid_t first = StartProgram(argv, cwd);
    pid_t second = StartProgram(argv, cwd);
    return TwoExits{WaitProgram(first), WaitProgram(second)};
}

}  // namespace inside
