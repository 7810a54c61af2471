/*
 * Removes an item by shifting the later pointers down one slot, keeping their order. Items before
 * the index keep their indexes.
 */
#include <cstring>

#include "platform/core/error.h"
#include "platform/strlist/strlist.h"
#include "platform/strlist/strlist_block.h"

namespace {
constexpr const char kModule[] = "list_remove.c";
}  // namespace

const char *VLIBCListRemove(VLIBC_STR_LIST *list, int index) {
    if (!list || index < 0 || index >= list->count) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const char *item = list->items[index];
    // Removing index 1 of 4 items moves items 2 and 3 down to slots 1 and 2.
    memmove(&list->items[index], &list->items[index + 1],
            static_cast<size_t>(list->count - index - 1) * sizeof list->items[0]);
    --list->count;
    // The characters stay in place until the next expansion.
    list->free += kStrListPointerSize;
    return item;
}
