/*
 * Answers whether a key's value in a key-value file equals an expected text, ignoring ASCII case,
 * with the caller choosing the answer for a key that has no value.
 */
#include <strings.h>

#include "platform/core/error.h"
#include "platform/core/log.h"
#include "platform/keyvalue/keyvalue.h"

namespace {
constexpr const char kModule[] = "file_check_key_value.c";
}  // namespace

int VLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int resultWhenAbsent) {
    if (!path || !key || !expected) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
    char value[512] = {};
    int result = VLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
    if (result < 0) {
        // A read failure gives 0, the same as a mismatch.
        VLOG_DEBUG("VLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", key, VLIBC_ERR_ARGS);
        return 0;
    }
    // A key without a value gives the caller's resultWhenAbsent.
    if (result == 0) return resultWhenAbsent;
    return strcasecmp(value, expected) == 0 ? 1 : 0;
}
