/*
 * Joins a list's items into a caller buffer with the separator between them. The buffer is zeroed
 * first, so the result is terminated, and an empty list gives "" and 0.
 */
#include <cstring>

#include "platform/core/error.h"
#include "platform/core/log.h"
#include "platform/strlist/strlist.h"

namespace {
constexpr const char kModule[] = "list_dump_2_str.c";
}  // namespace

int VLIBCListDumpToStr(const VLIBC_STR_LIST *list, const char *sep, char *buf, int size) {
    if (!list || !sep || !buf || size <= 0) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        VLOG("Parameter error");
        return -1;
    }
    memset(buf, 0, static_cast<size_t>(size));
    size_t sepLen = strlen(sep);
    size_t total = 0;
    for (int i = 0; i < list->count; ++i) {
        size_t itemLen = strlen(list->items[i]);
        // Only items after the first take a separator.
        size_t add = itemLen + (i > 0 ? sepLen : 0);
        // The terminator needs a byte as well: the joined text must stay below size.
        if (add >= static_cast<size_t>(size) - total) {
            // With items "ab" and "cd" and sep ", ", size 8 fits 2 then 4 bytes and returns 6,
            // while size 6 fails on the second item (4 >= 6 - 2).
            VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_SPACE);
            return -1;
        }
        if (i > 0) {
            memcpy(buf + total, sep, sepLen);
            total += sepLen;
        }
        memcpy(buf + total, list->items[i], itemLen);
        total += itemLen;
    }
    return static_cast<int>(total);
}
