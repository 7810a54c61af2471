// The system patch files: what the System Migration backup copies from the
// patch directory. The module keeps the name it logs under in the library.
#include "updater/upkeep/system_patch_files.h"

#include <dirent.h>

#include <cstring>

#include "contract/paths.h"
#include "platform/boot/checksum.h"
#include "platform/core/log.h"
#include "platform/core/unique.h"

namespace {
constexpr const char kModule[] = "system_patch_file_get.c";
constexpr int kRowSize = UPDT_PATCH_FILE_ROW;

// Files of a patch that the root-image hand-over deals with itself.
constexpr const char *kSkipped[] = {UPDT_ROOT_IMAGE, UPDT_INDEXDB_ARCHIVE, UPDT_HDPACK_ARCHIVE, VELM_CHECKSUM_LIST,
                                    "RedBoot.msys"};

bool Skipped(const char *name) {
    for (const char *s : kSkipped) {
        if (strcmp(name, s) == 0) return true;
    }
    return false;
}
}  // namespace

int VELMSystemPatchFileGet(const char *dir, char (*table)[64], int size, int *count) {
    if (!dir || !table || !count || size == 0) {
        VLOG("parameter cannot be NULL");
        return -1;
    }
    UniqueDir d(opendir(dir));
    if (!d) {
        VLOG("failed to open %s directory", dir);
        return -5;
    }
    *count = 0;
    while (dirent *e = readdir(d.get())) {
        if (e->d_type != DT_REG || Skipped(e->d_name)) continue;
        if (static_cast<long>(size) <= static_cast<long>(*count) * kRowSize) {
            VLOG("not enough space for rgszPathInfo[][]");
            return -7;
        }
        // Names are cut to fit a row.
        char *row = table[*count];
        size_t len = strnlen(e->d_name, kRowSize - 1);
        memset(row, 0, kRowSize);
        memcpy(row, e->d_name, len);
        ++*count;
    }
    return 0;
}
