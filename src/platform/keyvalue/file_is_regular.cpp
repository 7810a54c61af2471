/*
 * Tells whether a path, with links followed, names a regular file.
 */
#include <sys/stat.h>

#include "platform/keyvalue/keyvalue.h"

namespace {
[[maybe_unused]] constexpr const char kModule[] = "file_is_regular.c";
}  // namespace

bool VLIBCFileIsRegular(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}
