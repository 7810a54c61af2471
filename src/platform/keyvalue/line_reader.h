// Whole-line reading of a stream with a growing buffer (no length limit) and
// the check that an open file can be read as a key-value file,
// shared by the key-value reader and writer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/core/error.h"

/// Why an open key-value file cannot be read as one: 0 when it can (its status in
/// *st), VLIBC_ERR_STAT_FAILED, or VLIBC_ERR_OPEN_FAILED for a directory.
inline uint32_t KeyValueFileRefusal(FILE *file, struct stat *st) {
    if (fstat(fileno(file), st) != 0) return VLIBC_ERR_STAT_FAILED;
    if (S_ISDIR(st->st_mode)) return VLIBC_ERR_OPEN_FAILED;
    return 0;
}

/// Reads lines of one stream; the buffer is freed with the reader.
class LineReader {
public:
    explicit LineReader(FILE *stream) : stream_(stream) {}
    ~LineReader() { free(buf_); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    /// The next line with its newline (if any), valid until the next call;
    /// false at end of file or on a read error (see failed()).
    bool Next(std::string_view &line) {
        ssize_t n = getline(&buf_, &cap_, stream_);
        if (n < 0) return false;
        line = std::string_view(buf_, static_cast<size_t>(n));
        return true;
    }
    /// The line as a writable, terminated buffer (cut at an embedded zero byte
    /// when used as a C string).
    char *data() { return buf_; }
    /// True when reading stopped for an error rather than end of file.
    bool failed() const { return ferror(stream_) != 0; }

private:
    FILE *stream_;
    char *buf_ = nullptr;
    size_t cap_ = 0;
};
