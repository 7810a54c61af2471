/*
 * Appends a copy of a string to the list. The pointer goes in the next slot upward and the
 * characters go at the low end of the character area. The block is doubled through VLIBCListExpand
 * until both fit, and the caller's pointer follows the block if it moves.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/core/error.h"
#include "platform/core/unique.h"
#include "platform/strlist/strlist.h"
#include "platform/strlist/strlist_block.h"

namespace {
constexpr const char kModule[] = "list_append.c";

bool InsideBlock(VLIBC_STR_LIST *list, const char *p) {
    const char *begin = reinterpret_cast<const char *>(list);
    return p >= begin && p < begin + list->capacity;
}
}  // namespace

int VLIBCListAppend(VLIBC_STR_LIST **list, const char *str) {
    if (!list || !*list || !str) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    size_t len = strlen(str) + 1;
    // The cap keeps len plus a pointer slot, and the casts below, within int.
    if (len > static_cast<size_t>(INT_MAX / 2)) {
        VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // A string and its pointer cost terminator-included length plus one slot: "abc" takes 4 + 8 =
    // 12 bytes.
    int needed = static_cast<int>(len) + kStrListPointerSize;

    // A string taken from the list itself would be freed by an expansion.
    UniqueHeap<char> copy;
    if ((*list)->free < needed && InsideBlock(*list, str)) {
        copy.reset(strdup(str));
        if (!copy) {
            VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        str = copy.get();
    }
    // Each round doubles the block, and a failed round leaves *list pointing at the old, still
    // valid block.
    while ((*list)->free < needed) {
        VLIBC_STR_LIST *grown = VLIBCListExpand(*list);
        if (!grown) {
            VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        *list = grown;
    }
    VLIBC_STR_LIST *l = *list;
    // Characters grow downward while pointers grow upward, so free shrinks from both sides.
    l->textLow -= len;
    memcpy(l->textLow, str, len);
    l->items[l->count] = l->textLow;
    l->free -= needed;
    // The new item's index is returned before count moves past it.
    return l->count++;
}
