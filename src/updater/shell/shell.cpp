#include "updater/shell/shell.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "platform/core/log.h"
#include "platform/proc/shellquote.h"

namespace {
constexpr const char kModule[] = "updater.c";

constexpr const char kShell[] = "/bin/sh";
// The exit status of a shell that could not be run, as the C library's system() has it.
constexpr int kShellNotRun = 127;

// While the command runs, an interrupt or quit from the terminal goes to the command
// alone, as with the C library's system(): the caller ignores them from before the
// fork, the command gets the caller's old actions back, and so does the caller on
// every path.
class TerminalSignalsIgnored {
public:
    TerminalSignalsIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &savedInt_);
        sigaction(SIGQUIT, &ignore, &savedQuit_);
    }
    ~TerminalSignalsIgnored() {
        ErrnoKeeper keep;
        sigaction(SIGINT, &savedInt_, nullptr);
        sigaction(SIGQUIT, &savedQuit_, nullptr);
    }
    /// In the child: the actions as they were before.
    void RestoreInChild() const {
        sigaction(SIGINT, &savedInt_, nullptr);
        sigaction(SIGQUIT, &savedQuit_, nullptr);
    }
    TerminalSignalsIgnored(const TerminalSignalsIgnored &) = delete;
    TerminalSignalsIgnored &operator=(const TerminalSignalsIgnored &) = delete;

private:
    struct sigaction savedInt_ {};
    struct sigaction savedQuit_ {};
};
}  // namespace

UPDT_SHELL_RESULT UPDTShellRun(const char *command) {
    if (!command) return {};
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(command), nullptr};
    ChildWaitScope waitable;
    TerminalSignalsIgnored callerOnly;
    ChildProcess shell =
        ChildProcess::Start(kShell, argv, 0, kShellNotRun, [&callerOnly] { callerOnly.RestoreInChild(); });
    if (shell.get() < 0) return {};
    std::optional<ExitStatus> status = shell.Wait();
    if (!status) return {};
    return UPDT_SHELL_RESULT(*status);
}

bool UPDTShellFormatV(char *command, size_t size, const char *fmt, va_list ap) {
    int length = ShellFormatV(command, size, fmt, ap);
    if (length >= 0 && static_cast<size_t>(length) < size) return true;
    // A cut line would run a different command: nothing of it is kept.
    if (size > 0) command[0] = '\0';
    VLOG("command line too long: %s", fmt);
    return false;
}

int UPDTExecute(const char *command) {
    if (!command) return -1;
    int status = UPDTShellRun(command).status();
    if (status == 0) return 0;
    VLOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, command, status);
    return -1;
}
