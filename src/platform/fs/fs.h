// File systems and volume paths: the mount table, volume classes, free space,
// directory creation and listings.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/strlist/strlist.h"

/// One mounted file system, zero-filled when created; released with free().
struct FS_INFO {
    char path[256];        ///< the mount point as asked for
    char device[256];      ///< first field of the mount entry
    int64_t available;     ///< bytes available to unprivileged users
    int64_t total;         ///< block size x total blocks
    int32_t access;        ///< 2 read-only ("ro..." or "corrupt"), else 1
    int32_t type;          ///< file-system type code
    int64_t freeInodes;
    int64_t totalInodes;
};

/// Filter of VELMFSPathEnum: mount-point prefix (may be NULL) and access flags
/// (0 any, 0x1 read-write, 0x2 read-only).
struct FS_PATH_FILTER {
    const char *prefix;
    int flags;
};

/// Result of VELMVolumePathParse.
struct VOLUME_PATH_INFO {
    int volumeNumber;
    int volumeClass;  ///< 1 internal, 2 /volumeX, 4 USB, 8 SATA, 64 Gluster
};

/// For each listed path an FS_INFO (mounted with a known type; the last entry of a
/// repeated mount point decides) or NULL, in a new array at *out. Returns the number
/// of non-NULL slots, or -1.
int FSInfoGetAll(VLIBC_STR_LIST *paths, FS_INFO ***out);
/// FSInfoGetAll for one path: 1 mounted (*out set), 0 not mounted, -1 error.
int FSInfoGet(const char *path, FS_INFO **out);
/// Appends the mount points passing the filter (NULL: all). 0 or -1.
int VELMFSPathEnum(const FS_PATH_FILTER *filter, VLIBC_STR_LIST **list);
/// 1 volume path (out written), 0 not supported, -1 bad parameters.
int VELMVolumePathParse(const char *path, VOLUME_PATH_INFO *out);
/// Bytes available to unprivileged users on the file system of path; 0 on failure.
uint64_t VELMFSGetFSAvailSize(const char *path);
/// mkdir -p with optional replace of non-directories, ownership for created
/// directories (uid/gid -1: leave) and an exact mode (-1: 0777 under umask).
/// *position (if given) points into path at the failing component's end. 0 or -1.
int VELMFSMkdirP(const char *path, const char **position, int replace, uid_t uid, gid_t gid, int mode);
/// Appends entry names of dir (0x40 directories, 0x80 regular files, neither: both;
/// links followed). The name pattern is not supported and is ignored.
/// Returns the list's item count or -1.
int VLIBCFileEnumDir(const char *dir, const char *pattern, VLIBC_STR_LIST **list, int flags);
/// True when path names something; links are followed, so a dangling link is absent (stat).
bool VELMPathExists(const char *path);
/// True when path itself is there, a dangling link included (lstat).
bool VELMPathPresent(const char *path);
/// Opens path read-only and fsyncs it: a file's data and entry, a directory's entries, or
/// everything written to a block device reach the device. True on success.
bool VELMPathFlush(const char *path);
