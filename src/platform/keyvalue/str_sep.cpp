/*
 * Gives the next non-empty token from the cursor's string, advancing the cursor the way strsep
 * does.
 */
#include <cstring>

#include "platform/keyvalue/keyvalue.h"

namespace {
[[maybe_unused]] constexpr const char kModule[] = "str_sep.c";
}  // namespace

char *VLIBCStrSep(char **cursor, const char *delims) {
    if (!cursor || !delims || !*cursor) return nullptr;
    char *token;
    while ((token = strsep(cursor, delims)) != nullptr) {
        // Adjacent delimiters make strsep return empty tokens; these are skipped.
        if (*token != '\0') return token;
    }
    return nullptr;
}
