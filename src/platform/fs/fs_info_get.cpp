#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/fs/fs.h"
#include "platform/strlist/strlist.h"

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
    // A failed append leaves the list as it was.
    if (VLIBCListAppend(StrListAddress(list), path) < 0) return -1;

    FS_INFO **raw = nullptr;
    int mounted = FSInfoGetAll(list.get(), &raw);
    UniqueHeap<FS_INFO *> slots(raw);
    if (!slots) {
        VLOG("FSInfoGetAll(): rgpFSInfo is NULL");
        return mounted;
    }
    // The record goes to the caller; only the array is freed here.
    *out = slots.get()[0];
    return mounted;
}
