// A sequence of string-list operations, each checked against a vector of
// strings, with the block's layout checked after every step.
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "platform/strlist/strlist.h"
#include "platform/strlist/strlist_block.h"

namespace {

// The list holds exactly the model's strings and its block adds up: header, pointers,
// free gap and characters fill the capacity, every item lies among the characters.
void CheckList(VLIBC_STR_LIST *list, const std::vector<std::string> &model) {
    FUZZ_CHECK(list->count == static_cast<int>(model.size()));
    char *end = StrListEnd(list);
    char *pointersEnd = reinterpret_cast<char *>(&list->items[list->count]);
    FUZZ_CHECK(list->emptyItem == end - 1 && *list->emptyItem == '\0');
    FUZZ_CHECK(pointersEnd <= list->textLow && list->textLow <= end);
    FUZZ_CHECK(list->free == list->textLow - pointersEnd);
    for (int i = 0; i < list->count; ++i) {
        // An empty item may share the block's last byte, which is always zero.
        FUZZ_CHECK((list->items[i] >= list->textLow && list->items[i] < end) || list->items[i] == list->emptyItem);
        FUZZ_CHECK(list->items[i] == model[static_cast<size_t>(i)]);
    }
}

std::string CString(FuzzedDataProvider &input, size_t maxLength) {
    std::string s = input.ConsumeRandomLengthString(maxLength);
    return s.substr(0, s.find('\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    UniqueStrList list(VLIBCListAlloc(input.ConsumeIntegralInRange<int>(-1, 2048)));
    FUZZ_CHECK(list && list.get()->capacity >= 512);
    std::vector<std::string> model;

    for (int step = 0; step < 200 && input.remaining_bytes() > 0; ++step) {
        int index = input.ConsumeIntegralInRange<int>(-2, static_cast<int>(model.size()) + 1);
        bool inRange = index >= 0 && index < static_cast<int>(model.size());
        switch (input.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: {
            std::string s = CString(input, 700);
            FUZZ_CHECK(VLIBCListAppend(StrListAddress(list), s.c_str()) == static_cast<int>(model.size()));
            model.push_back(s);
            break;
        }
        case 1:  // an item of the list itself, which an expansion would move
            if (!inRange) break;
            {
                const char *item = list.get()->items[index];
                FUZZ_CHECK(VLIBCListAppend(StrListAddress(list), item) == static_cast<int>(model.size()));
            }
            model.push_back(model[static_cast<size_t>(index)]);
            break;
        case 2: {
            const char *item = VLIBCListGet(list.get(), index);
            FUZZ_CHECK(inRange ? item && item == model[static_cast<size_t>(index)] : !item);
            break;
        }
        case 3: {
            std::string s = inRange && input.ConsumeBool() ? model[static_cast<size_t>(index)] : CString(input, 8);
            // A search skips an item standing on the block's empty item.
            int expected = -1;
            for (size_t i = 0; i < model.size() && expected < 0; ++i) {
                if (model[i] == s && list.get()->items[i] != list.get()->emptyItem) expected = static_cast<int>(i);
            }
            FUZZ_CHECK(VLIBCListFind(list.get(), s.c_str()) == expected);
            break;
        }
        case 4: {
            const char *item = VLIBCListRemove(list.get(), index);
            FUZZ_CHECK(inRange ? item && item == model[static_cast<size_t>(index)] : !item);
            if (inRange) model.erase(model.begin() + index);
            break;
        }
        case 5:
            VLIBCListClear(list.get());
            model.clear();
            break;
        case 6: {
            std::string sep = CString(input, 4);
            int bufSize = input.ConsumeIntegralInRange<int>(0, 4096);
            std::string joined;
            for (size_t i = 0; i < model.size(); ++i) joined += (i ? sep : "") + model[i];
            std::vector<char> buf(static_cast<size_t>(bufSize) + 1, '\x7f');
            int n = VLIBCListDumpToStr(list.get(), sep.c_str(), buf.data(), bufSize);
            if (bufSize > 0 && joined.size() < static_cast<size_t>(bufSize)) {
                FUZZ_CHECK(n == static_cast<int>(joined.size()) && std::string(buf.data()) == joined);
            } else {
                FUZZ_CHECK(n == -1);
            }
            FUZZ_CHECK(buf[static_cast<size_t>(bufSize)] == '\x7f');
            break;
        }
        case 7: {
            int capacity = list.get()->capacity;
            if (capacity > (1 << 20)) break;  // doubling stays within a small memory budget
            VLIBC_STR_LIST *grown = VLIBCListExpand(list.release());
            FUZZ_CHECK(grown);
            list.reset(grown);
            FUZZ_CHECK(list.get()->capacity == 2 * capacity);
            break;
        }
        }
        CheckList(list.get(), model);
    }
    return 0;
}
