/*
 * Reports the bytes unprivileged users may still write on a path's file system: statfs block size
 * times available blocks, 0 on any failure.
 */
#include <sys/statfs.h>
#include <syslog.h>

#include "platform/fs/fs.h"

namespace {
constexpr const char kModule[] = "fs_get_fs_avail_size.c";
}  // namespace

uint64_t VELMFSGetFSAvailSize(const char *path) {
    if (!path) {
        syslog(LOG_ERR, "%s(%d)bad parameter", kModule, __LINE__);
        return 0;
    }
    struct statfs st {};
    if (statfs(path, &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
}
