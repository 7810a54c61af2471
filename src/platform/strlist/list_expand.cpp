/*
 * Moves a list into a new block of twice the capacity, repacking the item characters from the new
 * block's end and releasing the old block. On any failure the old list is returned untouched as
 * still valid.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/core/error.h"
#include "platform/strlist/strlist.h"
#include "platform/strlist/strlist_block.h"

namespace {
constexpr const char kModule[] = "list_expand.c";
}  // namespace

VLIBC_STR_LIST *VLIBCListExpand(VLIBC_STR_LIST *list) {
    if (!list) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // This check keeps capacity * 2 within int.
    if (list->capacity > INT_MAX / 2) {
        VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    int capacity = list->capacity * 2;
    auto *grown = static_cast<VLIBC_STR_LIST *>(malloc(static_cast<size_t>(capacity)));
    if (!grown) {
        VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    StrListInit(grown, capacity);
    grown->count = list->count;
    grown->mode = list->mode;
    // Only the characters of present items move, which reclaims those of removed ones.
    for (int i = 0; i < list->count; ++i) {
        // Items on the old empty item are re-pointed at the new one and cost only a pointer slot.
        if (list->items[i] == list->emptyItem) {
            grown->items[i] = grown->emptyItem;
            grown->free -= kStrListPointerSize;
            continue;
        }
        size_t len = strlen(list->items[i]) + 1;
        grown->textLow -= len;
        memcpy(grown->textLow, list->items[i], len);
        grown->items[i] = grown->textLow;
        grown->free -= kStrListPointerSize + static_cast<int>(len);
    }
    // Any pointer into the old block, such as one from VLIBCListGet or VLIBCListRemove, stops
    // being valid here.
    free(list);
    return grown;
}
