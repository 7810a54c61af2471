#include <cstring>

#include "platform/core/error.h"
#include "platform/keyvalue/keyvalue.h"

namespace {
constexpr const char kModule[] = "str_trim_space.c";

// The blanks of the key-value syntax: space, tab, line feed, carriage return.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

int VLIBCStrTrimSpace(char *src, char *dst) {
    if (!src) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    size_t srcLen = strlen(src);
    // A destination inside the source text (after its first byte) would be
    // overwritten while it is still being read.
    if (dst && dst > src && dst <= src + srcLen) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!dst) dst = src;

    const char *begin = src;
    const char *end = src + srcLen;
    while (begin < end && IsBlank(*begin)) ++begin;
    while (end > begin && IsBlank(end[-1])) --end;
    // One pair of enclosing quotes goes; a lone quote stays.
    if (end - begin >= 2 && *begin == '"' && end[-1] == '"') {
        ++begin;
        --end;
    }
    size_t len = static_cast<size_t>(end - begin);
    memmove(dst, begin, len);
    dst[len] = '\0';
    return static_cast<int>(len);
}
