/*
 * Opens /proc/mounts and walks its entries with the reentrant reader, skipping aufs entries so
 * callers never see them.
 */
#include "platform/fs/fs_mount_table.h"

#include <cstring>

namespace {
[[maybe_unused]] constexpr const char kModule[] = "fs_mount_table.c";
}  // namespace

UniqueMountTable MountTableOpen() { return UniqueMountTable(setmntent("/proc/mounts", "r")); }

bool MountTableNext(FILE *table, mntent *entry, char (&buf)[4096]) {
    while (getmntent_r(table, entry, buf, sizeof buf)) {
        if (strcmp(entry->mnt_type, "aufs") != 0) return true;
    }
    return false;
}
