/*
 * Looks up the file-system information of a single path by wrapping it in a one-entry string list
 * for FSInfoGetAll, handing slot 0 to the caller and returning FSInfoGetAll's result.
 */
#include <cstdlib>

#include "fs.h"
#include "log.h"
#include "strlist.h"

namespace {
constexpr const char kModule[] = "fs_info_get.c";
}  // namespace

int FSInfoGet(const char *path, FS_INFO **out) {
    if (!path || !out) {
        VLOG("bad parameter");
        return -1;
    }
    *out = nullptr;
    UniqueStrList list(VLIBCListAlloc(1024));
    if (!list) return -1;
    VLIBC_STR_LIST *raw = list.get();
    if (VLIBCListAppend(&raw, path) < 0) {
        // A failed append leaves the list as it was.
        return -1;
    }
    (void)list.release();
    list.reset(raw);

    FS_INFO **slots = nullptr;
    int mounted = FSInfoGetAll(list.get(), &slots);
    if (!slots) {
        VLOG("FSInfoGetAll(): rgpFSInfo is NULL");
        return mounted;
    }
    *out = slots[0];
    // Only the slot array is freed; the entry in slot 0 now belongs to the caller.
    free(slots);
    return mounted;
}
