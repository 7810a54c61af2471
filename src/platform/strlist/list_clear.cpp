/*
 * Empties a list in place, keeping its capacity and reclaiming all pointer and character space at
 * once.
 */
#include "platform/strlist/strlist.h"
#include "platform/strlist/strlist_block.h"

namespace {
[[maybe_unused]] constexpr const char kModule[] = "list_clear.c";
}  // namespace

void VLIBCListClear(VLIBC_STR_LIST *list) {
    if (!list) return;
    list->count = 0;
    list->textLow = StrListEnd(list);
    list->free = list->capacity - kStrListHeaderSize;
}
