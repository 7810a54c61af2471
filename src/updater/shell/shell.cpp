#include "updater/shell/shell.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/core/log.h"
#include "platform/proc/shellquote.h"

namespace {
constexpr const char kModule[] = "updater.c";


}  // namespace

int UPDT_SHELL_RESULT::status() const {
    if (raw == -1 || !WIFEXITED(raw)) return -1;
    return WEXITSTATUS(raw);
}

UPDT_SHELL_RESULT UPDTShellRun(const char *command) {
    if (!command) return {};
    return {system(command)};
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
