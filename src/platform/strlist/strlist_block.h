// Internals of the string list block shared by allocation and expansion.
#pragma once

#include <cstddef>

#include "platform/strlist/strlist.h"

/// Bytes of the header in front of the item pointer array.
constexpr int kStrListHeaderSize = 32;
/// Bytes of one item pointer.
constexpr int kStrListPointerSize = 8;
/// The smallest block.
constexpr int kStrListMinCapacity = 512;

static_assert(offsetof(VLIBC_STR_LIST, items) == kStrListHeaderSize);
static_assert(sizeof(char *) == kStrListPointerSize);

/// One past the block's last byte.
inline char *StrListEnd(VLIBC_STR_LIST *list) { return reinterpret_cast<char *>(list) + list->capacity; }

/// Sets up an empty list in a block of `capacity` bytes.
inline void StrListInit(VLIBC_STR_LIST *list, int capacity) {
    list->capacity = capacity;
    list->count = 0;
    list->free = capacity - kStrListHeaderSize;
    list->mode = 0;
    list->textLow = StrListEnd(list);
    list->emptyItem = StrListEnd(list) - 1;
    *list->emptyItem = '\0';
}
