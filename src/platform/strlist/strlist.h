// The string list: one heap block holding a 32-byte header, the item pointer
// array (growing upward) and the item characters (stored downward from the end).
#pragma once

#include <cstdint>

#include "platform/core/unique.h"

struct VLIBC_STR_LIST {
    int32_t capacity;  ///< bytes of the whole block, header included
    int32_t count;     ///< number of items
    int32_t free;      ///< unused bytes between pointer array and characters
    int32_t mode;      ///< order mode, always 0 (insertion order)
    char *textLow;     ///< lowest used character byte; the block end when none
    char *emptyItem;   ///< the block's last byte, always 0
    char *items[];     ///< count item pointers
};

/// A new empty list of max(size, 512) bytes, or NULL (VLIBC_ERR_OUT_OF_MEMORY).
VLIBC_STR_LIST *VLIBCListAlloc(int size);
/// Releases the list; NULL is ignored.
void VLIBCListFree(VLIBC_STR_LIST *list);
/// Appends a copy of str, doubling the block as needed (*list may change). Index or -1.
int VLIBCListAppend(VLIBC_STR_LIST **list, const char *str);
/// The item at index, or NULL (VLIBC_ERR_BAD_PARAMETERS).
const char *VLIBCListGet(const VLIBC_STR_LIST *list, int index);
/// Index of the first item equal to str, items on the empty item skipped, or -1 (no error
/// recorded when merely absent).
int VLIBCListFind(const VLIBC_STR_LIST *list, const char *str);
/// Removes the item at index and returns it, or NULL (VLIBC_ERR_BAD_PARAMETERS).
const char *VLIBCListRemove(VLIBC_STR_LIST *list, int index);
/// Empties the list without shrinking it; NULL is ignored.
void VLIBCListClear(VLIBC_STR_LIST *list);
/// Joins the items with sep into buf; returns the joined length or -1.
int VLIBCListDumpToStr(const VLIBC_STR_LIST *list, const char *sep, char *buf, int size);
/// A new block twice as large with the same items (old one released), or NULL.
VLIBC_STR_LIST *VLIBCListExpand(VLIBC_STR_LIST *list);

struct StrListTraits {
    static VLIBC_STR_LIST *Invalid() { return nullptr; }
    static void Close(VLIBC_STR_LIST *list) { VLIBCListFree(list); }
};
/// A list freed with VLIBCListFree when it goes out of scope.
using UniqueStrList = UniqueHandle<VLIBC_STR_LIST *, StrListTraits>;

/// The address of a held list's pointer for one call that may move the block,
/// e.g. `VLIBCListAppend(StrListAddress(list), s)`: the holder owns whatever
/// block the pointer holds when the call returns.
class StrListAddress {
public:
    explicit StrListAddress(UniqueStrList &list) : list_(list), raw_(list.release()) {}
    ~StrListAddress() { list_.reset(raw_); }
    StrListAddress(const StrListAddress &) = delete;
    StrListAddress &operator=(const StrListAddress &) = delete;
    operator VLIBC_STR_LIST **() { return &raw_; }

private:
    UniqueStrList &list_;
    VLIBC_STR_LIST *raw_;
};
