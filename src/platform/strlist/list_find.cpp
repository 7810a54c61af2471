#include <cstring>

#include "platform/core/error.h"
#include "platform/strlist/strlist.h"

namespace {
constexpr const char kModule[] = "list_find.c";
}  // namespace

int VLIBCListFind(const VLIBC_STR_LIST *list, const char *str) {
    if (!list || !str) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    for (int i = 0; i < list->count; ++i) {
        // An item standing on the block's own empty item is not a stored string.
        if (list->items[i] == list->emptyItem) continue;
        if (strcmp(list->items[i], str) == 0) return i;
    }
    return -1;
}
