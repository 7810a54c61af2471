// The partition-tool line parser, checked against a plain model: the line ends at
// its first newline, fields are separated by spaces and tabs, five are needed and
// the fifth (the id, in hex) must be followed by a blank.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "updater/checks/capacityrules.h"
#include "fuzz_support.h"

namespace {

struct Parsed {
    bool ok;
    uint64_t start;
    int64_t size;
    uint64_t id;
};

Parsed Model(const std::string &line) {
    std::string text = line.substr(0, line.find('\n'));
    std::vector<std::string> fields;
    std::string current;
    bool blankAfterFifth = false;
    for (char c : text) {
        bool blank = c == ' ' || c == '\t';
        if (!blank) {
            current += c;
            continue;
        }
        if (!current.empty()) fields.push_back(current);
        current.clear();
        if (fields.size() == 5) {
            blankAfterFifth = true;
            break;
        }
    }
    if (!current.empty()) fields.push_back(current);
    if (fields.size() < 5 || !blankAfterFifth) return {false, 0, 0, 0};
    return {true, strtoull(fields[1].c_str(), nullptr, 10), strtoll(fields[3].c_str(), nullptr, 10),
            strtoull(fields[4].c_str(), nullptr, 16)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The program reads one line of at most 255 characters; longer input is still a C string.
    std::string line(reinterpret_cast<const char *>(data), size);
    line = line.substr(0, line.find('\0'));
    Parsed expected = Model(line);

    uint64_t start = 7, id = 7;
    int64_t partitionSize = 7;
    bool parsed = UPDTParsePartitionLine(line.c_str(), &start, &partitionSize, &id);
    FUZZ_CHECK(parsed == expected.ok);
    if (expected.ok) {
        FUZZ_CHECK(start == expected.start && partitionSize == expected.size && id == expected.id);
    } else {
        FUZZ_CHECK(start == 7 && partitionSize == 7 && id == 7);  // untouched on failure
    }
    // Each output may be left out.
    FUZZ_CHECK(UPDTParsePartitionLine(line.c_str(), nullptr, nullptr, nullptr) == parsed);
    return 0;
}
