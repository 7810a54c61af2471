/*
 * Appends one line of text to a log file, creating the file when missing, and succeeds only once
 * the line is flushed, synced and closed.
 */
#include <unistd.h>

#include "platform/core/error.h"
#include "platform/core/unique.h"
#include "platform/keyvalue/keyvalue.h"

namespace {
constexpr const char kModule[] = "error_log_set.c";
}  // namespace

int VLIBCErrorLogSet(const char *path, const char *text) {
    if (!path || !text) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // "a+" opens for appending and creates a missing file; "e" sets close-on-exec.
    UniqueFile file(fopen(path, "a+e"));
    if (!file) {
        VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    if (fprintf(file.get(), "%s", text) < 0 || fprintf(file.get(), "\n") < 0) {
        VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    // A line that never reached the file is a failure, not a success.
    bool ok = fflush(file.get()) == 0 && fsync(fileno(file.get())) == 0;
    // The stream is released here so that a failing close is seen rather than lost in the
    // destructor.
    if (fclose(file.release()) != 0) ok = false;
    if (!ok) {
        VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}
