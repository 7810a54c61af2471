/*
 * Creates an empty string list in one heap block of at least the minimum size, laid out by
 * StrListInit.
 */
#include <cstdlib>

#include "platform/core/error.h"
#include "platform/strlist/strlist.h"
#include "platform/strlist/strlist_block.h"

namespace {
constexpr const char kModule[] = "list_alloc.c";
}  // namespace

VLIBC_STR_LIST *VLIBCListAlloc(int size) {
    // A request of 100 bytes or any negative size becomes 512, while 4096 is kept.
    int capacity = size < kStrListMinCapacity ? kStrListMinCapacity : size;
    auto *list = static_cast<VLIBC_STR_LIST *>(malloc(static_cast<size_t>(capacity)));
    if (!list) {
        VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    StrListInit(list, capacity);
    return list;
}
