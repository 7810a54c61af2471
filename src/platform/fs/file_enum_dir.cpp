/*
 * Lists a directory's entry names into a caller's string list, keeping directories, regular files
 * or both, as stat of the joined path reports them, so links are followed.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/core/error.h"
#include "platform/core/format.h"
#include "platform/core/pathjoin.h"
#include "platform/core/unique.h"
#include "platform/fs/fs.h"
#include "platform/strlist/strlist.h"

namespace {
constexpr const char kModule[] = "file_enum_dir.c";
constexpr int kDirectories = 0x40;
constexpr int kRegularFiles = 0x80;

bool Wanted(const struct stat &st, int flags) {
    // With neither 0x40 nor 0x80 set both kinds pass, while 0x40 alone keeps only directories;
    // other kinds such as sockets or devices never pass.
    bool both = !(flags & (kDirectories | kRegularFiles));
    if (S_ISDIR(st.st_mode)) return both || (flags & kDirectories);
    if (S_ISREG(st.st_mode)) return both || (flags & kRegularFiles);
    return false;
}
}  // namespace

int VLIBCFileEnumDir(const char *dir, const char * /*pattern*/, VLIBC_STR_LIST **list, int flags) {
    if (!dir || !list || !*list || flags < 0) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueDir d(opendir(dir));
    if (!d) {
        VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    while (dirent *e = readdir(d.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        char full[4096];
        // A path that does not fit would name another file: skip the entry.
        if (!PathJoin(full, dir, e->d_name)) continue;
        struct stat st {};
        if (stat(full, &st) != 0 || !Wanted(st, flags)) continue;
        VLIBCListAppend(list, e->d_name);
    }
    // The count covers items the list held before the call as well as those appended here.
    return (*list)->count;
}
