/*
 * Wraps fgets and write with up to three attempts after EINTR, giving errno back as it was on
 * entry, and writes whole buffers across short writes and interruptions.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/core/error.h"
#include "platform/core/unique.h"
#include "platform/proc/proc.h"

namespace {
constexpr int kAttempts = 3;
}  // namespace

char *VLIBCProcFgets(char *buf, int size, FILE *stream) {
    static constexpr const char kModule[] = "proc_fgets.c";
    ErrnoKeeper keep;
    if (!buf || !stream || size < 1) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    char *line = nullptr;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // errno is cleared first, so a stale EINTR cannot trigger a retry after an end of file
        // that sets no errno.
        errno = 0;
        line = fgets(buf, size, stream);
        if (line || errno != EINTR) break;
    }
    return line;
}

ssize_t VLIBCProcWrite(int fd, const void *data, size_t length) {
    static constexpr const char kModule[] = "proc_write.c";
    ErrnoKeeper keep;
    if (fd < 0 || !data || length == 0) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    ssize_t written = -1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        written = write(fd, data, length);
        // A short write is returned as it is; only ProcWriteAll continues one.
        if (written >= 0 || errno != EINTR) break;
    }
    return written;
}

bool ProcWriteAll(int fd, const void *data, size_t length) {
    const char *next = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t written = write(fd, next, length);
        // Here EINTR is retried without limit, unlike the three attempts above.
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return false;
        // A write that reports zero bytes would loop forever, so it fails with EIO.
        if (written == 0) {
            errno = EIO;
            return false;
        }
        // For example, 10 bytes written as 6 and then 4 leave length at 0, and the call returns
        // true.
        next += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}
