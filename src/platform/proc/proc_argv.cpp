/*
 * Builds exec argument vectors from variadic lists, counts their arguments, and points chosen
 * standard descriptors at /dev/null for children.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/proc/proc_internal.h"

namespace {
[[maybe_unused]] constexpr const char kModule[] = "proc_argv.c";
}  // namespace

char **ProcArgvBuild(const char *path, va_list args) {
    // Count first on a copy, then fill: the caller's list is read once more, up to the NULL.
    va_list counting;
    va_copy(counting, args);
    int count = 0;
    while (va_arg(counting, const char *) != nullptr) ++count;
    va_end(counting);

    // There are two extra slots, one for path as argv[0] and one for the closing NULL that calloc
    // already leaves zeroed. For example, arguments "a", "b" give {path, "a", "b", NULL}.
    char **argv = static_cast<char **>(calloc(static_cast<size_t>(count) + 2, sizeof(char *)));
    if (!argv) return nullptr;
    argv[0] = const_cast<char *>(path);
    for (int i = 0; i < count; ++i) argv[i + 1] = const_cast<char *>(va_arg(args, const char *));
    return argv;
}

int ProcRedirectToNull(bool in, bool out, bool err) {
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = 0;
    // When open returned 0, 1 or 2, that descriptor already is the target, so it is neither
    // duplicated nor closed.
    if (in && fd != STDIN_FILENO && dup2(fd, STDIN_FILENO) < 0) rc = -1;
    if (out && fd != STDOUT_FILENO && dup2(fd, STDOUT_FILENO) < 0) rc = -1;
    if (err && fd != STDERR_FILENO && dup2(fd, STDERR_FILENO) < 0) rc = -1;
    if (fd > STDERR_FILENO) close(fd);
    return rc;
}

int ProcArgvCount(char *const argv[]) {
    int count = 0;
    while (argv[count + 1]) ++count;
    return count;
}
