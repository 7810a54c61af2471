#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/unique.h"
#include "platform/keyvalue/keyvalue.h"
#include "platform/keyvalue/line_reader.h"

namespace {
constexpr const char kModule[] = "file_get_key_value.c";

// Flag bit 0: go on scanning so that a later line with a value overrides.
constexpr int kFlagLastWins = 0x1;

// The value part of a line: the text after its first '=' without the newline,
// trimmed. False when there is none (nothing between the '=' and the line end).
bool TakeValue(std::string_view line, std::string &value) {
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    std::string_view part = line.substr(equals + 1);
    if (!part.empty() && part.back() == '\n') part.remove_suffix(1);
    // Only the C-string part counts, as for the key.
    part = part.substr(0, part.find('\0'));
    if (part.empty()) return false;
    value.assign(part);
    int len = VLIBCStrTrimSpace(value.data(), nullptr);
    if (len < 0) return false;
    value.resize(static_cast<size_t>(len));
    return true;
}
}  // namespace

int VLIBCFileGetKeyValue(const char *path, const char *key, char *value, int size, int flags) {
    if (flags < 0 || !path || !key || (!value && size != 0)) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueFile file(fopen(path, "re"));
    if (!file) {
        VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    struct stat st;
    if (uint32_t refusal = KeyValueFileRefusal(file.get(), &st)) {
        VLIBC_ERR_SET(refusal);
        return -1;
    }

    LineReader reader(file.get());
    std::string found;
    bool hasValue = false;
    std::string_view line;
    std::string copy;
    while (reader.Next(line)) {
        copy.assign(reader.data());  // cut at an embedded zero byte, like the key text
        if (!VLIBCFileLineKeyMatch(copy.data(), key)) continue;
        std::string candidate;
        if (TakeValue(line, candidate)) {
            found = std::move(candidate);
            hasValue = true;
        }
        if (!(flags & kFlagLastWins)) break;
    }
    if (reader.failed()) {
        VLIBC_ERR_SET(VLIBC_ERR_PIPE_OR_PARSE);
        return -1;
    }
    if (!hasValue) {
        VLIBC_ERR_SET(VLIBC_ERR_KEY_NOT_FOUND);
        return 0;
    }
    if (found.size() >= static_cast<size_t>(INT_MAX)) {
        VLIBC_ERR_SET(VLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    int needed = static_cast<int>(found.size()) + 1;
    if (value) {
        if (needed > size) {
            VLIBC_ERR_SET(VLIBC_ERR_BUFFER_TOO_SMALL);
            return -1;
        }
        memcpy(value, found.c_str(), static_cast<size_t>(needed));
    }
    return needed;
}
