/*
 * Joins dir and name as "<dir>/<name>" into the caller's buffer and reports whether the whole path
 * fit. On failure a non-empty buffer holds "" and errno says why.
 */
#include "platform/core/pathjoin.h"

#include <cerrno>

#include "platform/core/format.h"

bool PathJoin(char *buf, size_t size, const char *dir, const char *name) {
    if (size == 0) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (!dir || !name) {
        buf[0] = '\0';
        errno = EINVAL;
        return false;
    }
    int length = BoundedFormat(buf, size, "%s/%s", dir, name);
    if (length >= 0 && static_cast<size_t>(length) < size) return true;
    buf[0] = '\0';
    errno = ENAMETOOLONG;
    return false;
}
