/*
 * Exercises the string list, one block holding a 32-byte header, an array of 8-byte item pointers
 * growing upward after it, and item text stored downward from the block's end, whose last byte is
 * a shared empty string. An append that does not fit replaces the block with one of doubled
 * capacity, so callers pass the list's address and must use the pointer left there. Removal gives
 * back only the pointer slot; the characters come back when an expansion copies just the live
 * items. Error reporting is checked by seeding the error state with a marker first.
 */
#include "platform/strlist/strlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/error.h"
#include "support/test_support.h"

namespace {

// Recorded before a call so that an error code still equal to it afterwards shows the call
// recorded nothing.
constexpr uint32_t kUntouched = 0xFFFF;
void MarkErrorState() { VLIBCErrorRecord(kUntouched, "marker", 0); }

// One past the last byte of the block, as capacity counts bytes from the list's own address.
const char *BlockEnd(const VLIBC_STR_LIST *list) { return reinterpret_cast<const char *>(list) + list->capacity; }

std::vector<std::string> Items(const VLIBC_STR_LIST *list) {
    std::vector<std::string> items;
    items.reserve(static_cast<size_t>(list->count));
    for (int i = 0; i < list->count; ++i) items.emplace_back(VLIBCListGet(list, i));
    return items;
}

TEST(StrList, AllocationLayout) {
    struct Case {
        int request;
        int capacity;
    } cases[] = {{100, 512}, {-5, 512}, {512, 512}, {1024, 1024}};
    for (const auto &c : cases) {
        UniqueStrList list(VLIBCListAlloc(c.request));
        ASSERT_TRUE(list);
        EXPECT_EQ(list.get()->capacity, c.capacity);
        // The 32-byte header is the only space in use in a fresh list.
        EXPECT_EQ(list.get()->free, c.capacity - 32);
        EXPECT_EQ(list.get()->count, 0);
        EXPECT_EQ(list.get()->mode, 0);
        EXPECT_EQ(list.get()->textLow, BlockEnd(list.get()));
        EXPECT_EQ(list.get()->emptyItem, BlockEnd(list.get()) - 1);
        EXPECT_EQ(*list.get()->emptyItem, '\0');
    }
}

TEST(StrList, AppendStoresCharactersDownwardFromTheEnd) {
    VLIBC_STR_LIST *list = VLIBCListAlloc(512);
    UniqueStrList holder(list);
    EXPECT_EQ(VLIBCListAppend(&list, "a"), 0);
    // 480 free minus 8 for the pointer and 2 for "a" with its terminator gives 470.
    EXPECT_EQ(list->free, 470);
    // "a" occupies the last two bytes, so its terminator lands on the empty item's byte, which was
    // already zero.
    EXPECT_EQ(list->items[0], BlockEnd(list) - 2);
    EXPECT_EQ(list->items[0] + 1, list->emptyItem) << "the first terminator is the empty item";
    EXPECT_EQ(VLIBCListAppend(&list, "bcd"), 1);
    // "bcd" costs another 8 for the pointer and 4 for the text with terminator, placed right below
    // "a".
    EXPECT_EQ(list->free, 470 - 8 - 4);
    EXPECT_EQ(list->textLow, BlockEnd(list) - 6);
    EXPECT_EQ(list->items[1], list->textLow);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "bcd"}));
    EXPECT_EQ(holder.release(), list);
    VLIBCListFree(list);
}

TEST(StrList, AppendDoublesAsOftenAsNeeded) {
    VLIBC_STR_LIST *list = VLIBCListAlloc(512);
    ASSERT_EQ(VLIBCListAppend(&list, "first"), 0);
    VLIBC_STR_LIST *before = list;
    const std::string big(1500, 'x');  // needs 1509 bytes: 512 -> 1024 -> 2048
    EXPECT_EQ(VLIBCListAppend(&list, big.c_str()), 1);
    EXPECT_NE(list, before);
    EXPECT_EQ(list->capacity, 2048);
    // "first" took 8 plus 6 bytes; the big item needs 8 plus 1501, and 1024 - 32 - 14 = 978 is too
    // little, so the block doubles twice, up to 2048.
    EXPECT_EQ(list->free, 2048 - 32 - 2 * 8 - 6 - 1501);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"first", big}));
    // After the move the first item's terminator is still the new block's empty item.
    EXPECT_EQ(list->items[0] + 5, list->emptyItem);
    VLIBCListFree(list);
}

TEST(StrList, RemovedCharactersComeBackOnlyOnExpansion) {
    VLIBC_STR_LIST *list = VLIBCListAlloc(512);
    const std::string item(231, 'i');  // 240 bytes with its pointer
    ASSERT_EQ(VLIBCListAppend(&list, item.c_str()), 0);
    ASSERT_EQ(VLIBCListAppend(&list, "b"), 1);
    EXPECT_EQ(list->free, 480 - 240 - 10);
    // The removed text is still readable because its characters stay in the block.
    EXPECT_STREQ(VLIBCListRemove(list, 0), item.c_str());
    // Only the 8-byte pointer slot is returned, leaving 238 free, two short of the 240 the item
    // needs again.
    EXPECT_EQ(list->free, 480 - 240 - 10 + 8);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"b"}));
    // The same item again does not fit in what is left, so the list expands and
    // the removed characters are dropped.
    ASSERT_EQ(VLIBCListAppend(&list, item.c_str()), 1);
    EXPECT_EQ(list->capacity, 1024);
    EXPECT_EQ(list->free, 1024 - 32 - 10 - 240);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"b", item}));
    VLIBCListFree(list);
}

TEST(StrList, AppendOfAnItemOfTheSameListSurvivesExpansion) {
    VLIBC_STR_LIST *list = VLIBCListAlloc(512);
    const std::string item(200, 'q');
    ASSERT_EQ(VLIBCListAppend(&list, item.c_str()), 0);
    ASSERT_EQ(VLIBCListAppend(&list, VLIBCListGet(list, 0)), 1);
    // The third copy needs 209 bytes but only 62 remain, so the list expands while the source
    // string still points into the old block; the results show it is read intact.
    ASSERT_EQ(VLIBCListAppend(&list, VLIBCListGet(list, 0)), 2);  // this one expands
    EXPECT_EQ(list->capacity, 1024);
    EXPECT_EQ(Items(list), (std::vector<std::string>{item, item, item}));
    VLIBCListFree(list);
}

TEST(StrList, GetFindRemoveAndClear) {
    VLIBC_STR_LIST *list = VLIBCListAlloc(512);
    UniqueStrList holder(list);
    // "a" appears twice so that Find can be seen to return the first match.
    for (const char *s : {"a", "", "bb", "a"}) VLIBCListAppend(&list, s);
    EXPECT_EQ(list, holder.get());

    MarkErrorState();
    EXPECT_EQ(VLIBCListFind(list, "a"), 0);
    EXPECT_EQ(VLIBCListFind(list, ""), 1);
    EXPECT_EQ(VLIBCListFind(list, "bb"), 2);
    EXPECT_EQ(VLIBCListFind(list, "b"), -1);
    EXPECT_EQ(VLIBCErrorCode(), kUntouched) << "absent is not an error";

    const int bad[] = {-1, 4};
    for (int index : bad) {
        MarkErrorState();
        // Index 4 equals the count and is as out of range as -1; both return null and record the
        // bad-parameters code.
        EXPECT_EQ(VLIBCListGet(list, index), nullptr);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETERS);
        MarkErrorState();
        EXPECT_EQ(VLIBCListRemove(list, index), nullptr);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(VLIBCListGet(nullptr, 0), nullptr);
    EXPECT_EQ(VLIBCListFind(nullptr, "a"), -1);
    EXPECT_EQ(VLIBCListAppend(nullptr, "a"), -1);
    EXPECT_EQ(VLIBCListAppend(&list, nullptr), -1);

    // The empty item at index 1 can be removed like any other; later items shift down by one.
    EXPECT_STREQ(VLIBCListRemove(list, 1), "");
    EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "bb", "a"}));

    VLIBCListClear(list);
    EXPECT_EQ(list->count, 0);
    // Clear restores the free space of a fresh 512-byte list without shrinking or moving the
    // block, as the next append costing 10 bytes shows.
    EXPECT_EQ(list->free, 480);
    EXPECT_EQ(list->textLow, BlockEnd(list));
    EXPECT_EQ(list->capacity, 512);
    EXPECT_EQ(VLIBCListAppend(&list, "z"), 0);
    EXPECT_EQ(list->free, 470);
    VLIBCListClear(nullptr);
    VLIBCListFree(nullptr);
}

TEST(StrList, ExpandKeepsItemsAndReclaimsRemovedOnes) {
    VLIBC_STR_LIST *list = VLIBCListAlloc(512);
    for (const char *s : {"", "one", "two"}) VLIBCListAppend(&list, s);
    EXPECT_EQ(list->items[0], list->emptyItem) << "a first empty item is the empty item itself";
    EXPECT_EQ(VLIBCListFind(list, ""), -1) << "which a search skips";
    VLIBCListAppend(&list, "");
    EXPECT_EQ(VLIBCListFind(list, ""), 3) << "a later empty item has characters of its own";
    VLIBCListRemove(list, 3);
    VLIBCListRemove(list, 1);
    list = VLIBCListExpand(list);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->capacity, 1024);
    EXPECT_EQ(list->items[0], list->emptyItem);
    // The leading empty item costs only its 8-byte pointer, and "two" costs 8 + 4; the removed
    // "one" and the second "" are not carried over.
    EXPECT_EQ(list->free, 1024 - 32 - 8 - (8 + 4));
    EXPECT_EQ(Items(list), (std::vector<std::string>{"", "two"}));
    VLIBCListFree(list);
}

TEST(StrList, DumpJoinsWithTheSeparator) {
    UniqueStrList list(VLIBCListAlloc(512));
    VLIBC_STR_LIST *l = list.get();
    for (const char *s : {"a", "bb", "c"}) VLIBCListAppend(&l, s);
    struct Case {
        const char *sep;
        int size;
        int result;
        const char *text;  // buffer content afterwards
        uint32_t code;
    } cases[] = {
        {"<br>", 13, 12, "a<br>bb<br>c", kUntouched},
        {"<br>", 12, -1, "a<br>bb", VLIBC_ERR_OUT_OF_SPACE},  // no room for the terminator
        {"<br>", 1, -1, "", VLIBC_ERR_OUT_OF_SPACE},
        {"", 5, 4, "abbc", kUntouched},
        {", ", 0, -1, "", VLIBC_ERR_BAD_PARAMETERS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.sep) + " size " + std::to_string(c.size));
        char buf[16];
        memset(buf, '#', sizeof buf);
        MarkErrorState();
        int result = RunInChild([&] { return VLIBCListDumpToStr(l, c.sep, buf, c.size) == c.result &&
                                                 VLIBCErrorCode() == c.code &&
                                                 (c.size == 0 || strcmp(buf, c.text) == 0)
                                             ? 0 : 1; },
                                true);
        EXPECT_EQ(result, 0);
    }
    char buf[4];
    UniqueStrList empty(VLIBCListAlloc(0));
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(VLIBCListDumpToStr(empty.get(), ",", buf, sizeof buf), 0);
    // For an empty list the call returns 0 and all four bytes of the buffer end up zero, not just
    // the first.
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));
}

}  // namespace
