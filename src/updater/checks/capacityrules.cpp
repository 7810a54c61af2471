#include "updater/checks/capacityrules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/core/format.h"

namespace {

constexpr const char kBlanks[] = " \t";

// Takes the next blank-separated field off the front of rest; empty when none is left.
std::string NextField(std::string_view &rest) {
    size_t begin = rest.find_first_not_of(kBlanks);
    if (begin == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(begin);
    size_t end = std::min(rest.find_first_of(kBlanks), rest.size());
    std::string field(rest.substr(0, end));
    rest.remove_prefix(end);
    return field;
}

}  // namespace

bool UPDTParsePartitionLine(const char *line, uint64_t *start, int64_t *size, uint64_t *id) {
    if (!line) return false;
    std::string_view rest(line, strcspn(line, "\n"));  // the line ends at its newline
    std::string fields[5];
    for (std::string &field : fields)
        if ((field = NextField(rest)).empty()) return false;
    // The id must be followed by a blank, not by the end of the line.
    if (rest.empty()) return false;
    if (start) *start = strtoull(fields[1].c_str(), nullptr, 10);
    if (size) *size = strtoll(fields[3].c_str(), nullptr, 10);
    if (id) *id = strtoull(fields[4].c_str(), nullptr, 16);
    return true;
}

void UPDTFormatCapacityMessage(char *buf, size_t size, int64_t needKiB) {
    // Whole MiB plus one, as the message has always shown it.
    double megabytes = static_cast<double>(needKiB / 1024 + 1);  // NOLINT(bugprone-integer-division)
    BoundedFormat(buf, size, "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
                    megabytes);
}
