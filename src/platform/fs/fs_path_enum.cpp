/*
 * Appends the mount points of /proc/mounts that pass an optional filter to a caller's string list.
 */
#include <cstring>

#include "platform/core/log.h"
#include "platform/fs/fs.h"
#include "platform/fs/fs_mount_table.h"

namespace {
constexpr const char kModule[] = "fs_path_enum.c";

bool Passes(const FS_PATH_FILTER *filter, const mntent &entry) {
    if (!filter) return true;
    // The prefix is compared over its own length only, so "/volume" also matches "/volume1".
    if (filter->prefix && strncmp(entry.mnt_dir, filter->prefix, strlen(filter->prefix)) != 0) return false;
    if (filter->flags == 0) return true;
    // Only the first two letters of the options are read: options starting with neither "ro" nor
    // "rw" pass no flag, and flags 0x3 keep both kinds.
    return ((filter->flags & 0x2) && strncmp(entry.mnt_opts, "ro", 2) == 0) ||
           ((filter->flags & 0x1) && strncmp(entry.mnt_opts, "rw", 2) == 0);
}
}  // namespace

int VELMFSPathEnum(const FS_PATH_FILTER *filter, VLIBC_STR_LIST **list) {
    if (!list || !*list) {
        VLOG_DEBUG("bad parameter");
        return -1;
    }
    UniqueMountTable table = MountTableOpen();
    if (!table) {
        VLOG_DEBUG("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    mntent entry{};
    char buf[4096];
    while (MountTableNext(table.get(), &entry, buf)) {
        if (Passes(filter, entry)) VLIBCListAppend(list, entry.mnt_dir);
    }
    return 0;
}
