// Marking the rows of a patch file table that the patch directory holds, and
// the verification of a directory's checksum list, for the program's flash step.
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>

#include "platform/boot/bootlock.h"
#include "platform/boot/checksum.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/pathjoin.h"

namespace {
// Both belong to the program's flash step and log under its module name.
constexpr const char kModule[] = "updater.c";
}  // namespace

int VELMBootInitPatch(BOOT_PATCH_ENTRY *table, int count) {
    if (!table) return -1;
    for (int i = 0; i < count; ++i) {
        BOOT_PATCH_ENTRY &row = table[i];
        struct stat st;
        if (row.patchName && stat(row.patchName, &st) == 0) {
            row.present = 1;
            continue;
        }
        if (row.patchName && errno != ENOENT && errno != ENOTDIR) {
            syslog(LOG_ERR, "%s(%d): failed to stat file %s", "VELMBootInitPatch", __LINE__, row.patchName);
            return -1;
        }
        row.present = 0;
        if (row.required) {
            VLOG("Lake of %s for upgrade", row.patchName ? row.patchName : "");
            return -1;
        }
        char partPath[4096];
        if (!PathJoin(partPath, VELM_BOOT_MOUNT_POINT, row.patchName ? row.patchName : "")) {
            VLOG("Failed to stat file %s/%s", VELM_BOOT_MOUNT_POINT, row.patchName ? row.patchName : "");
            return -1;
        }
        if (stat(partPath, &st) != 0 && errno != ENOENT) {
            VLOG("Failed to stat file %s", partPath);
            return -1;
        }
    }
    return 0;
}

int VELMBootVerifyPatch(const char *dir) {
    if (VELMChecksumVerify(dir) == 0) return 0;
    syslog(LOG_ERR, "%s(%d): fail to verify checksum.", "VELMBootVerifyPatch", __LINE__);
    return -1;
}
