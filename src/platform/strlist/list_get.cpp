/*
 * Returns an item's pointer into the list's block, so it lasts only as long as that block.
 */
#include "platform/core/error.h"
#include "platform/strlist/strlist.h"

namespace {
constexpr const char kModule[] = "list_get.c";
}  // namespace

const char *VLIBCListGet(const VLIBC_STR_LIST *list, int index) {
    if (!list || index < 0 || index >= list->count) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return list->items[index];
}
