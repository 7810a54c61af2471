#include <fcntl.h>
#include <sys/stat.h>

#include "platform/core/error.h"
#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/keyvalue/keyvalue.h"

namespace {
constexpr const char kModule[] = "file_touch.c";
}  // namespace

int VLIBCFileTouch(const char *path) {
    if (!path) {
        VLOG("Bad parameters");
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (VLIBCFileIsRegular(path)) return 0;
    // Non-blocking, so that a FIFO in place of the file fails instead of
    // waiting for a reader; only a regular file counts as touched, and a link
    // in its place is not followed.
    UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0666));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd) errno = EEXIST;
        VLOG("file exist: %s, errno=%m", path);
        return -1;
    }
    return 0;
}
