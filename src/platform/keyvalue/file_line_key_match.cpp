#include <cstdlib>
#include <cstring>

#include "platform/core/error.h"
#include "platform/core/unique.h"
#include "platform/keyvalue/keyvalue.h"

namespace {
constexpr const char kModule[] = "file_line_key_match.c";
}  // namespace

int VLIBCFileLineKeyMatch(char *line, const char *key) {
    if (!line || !key) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
    if (line[0] == ';' || line[0] == '#') return 0;
    // The key is the text before the first '='; a line without '=' has none,
    // and an empty key text never stands in for the value behind it.
    char *equals = strchr(line, '=');
    if (!equals) return 0;
    *equals = '\0';

    UniqueHeap<char> work(static_cast<char *>(malloc(strlen(line) + 1)));
    if (!work) {
        VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return 0;
    }
    if (VLIBCStrTrimSpace(line, work.get()) < 0) return 0;
    return strcmp(work.get(), key) == 0 ? 1 : 0;
}
