#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/format.h"
#include "platform/core/unique.h"
#include "platform/fs/atomicfile.h"
#include "platform/keyvalue/keyvalue.h"
#include "platform/keyvalue/line_reader.h"

// The line format is the caller's, part of this function's contract ("%s=%s\n"
// unless given): it cannot be a literal here, so only this file formats a
// non-literal.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {
constexpr const char kModule[] = "file_set_key_value.c";
constexpr const char kDefaultLineFormat[] = "%s=%s\n";

// A stream that collects what is printed into it in memory.
class MemoryStream {
public:
    MemoryStream() : stream_(open_memstream(&buffer_, &size_)) {}
    ~MemoryStream() {
        stream_.reset();
        free(buffer_);
    }
    MemoryStream(const MemoryStream &) = delete;
    MemoryStream &operator=(const MemoryStream &) = delete;

    FILE *get() const { return stream_.get(); }
    /// Everything printed so far; false when the stream failed.
    bool Text(std::string_view *text) {
        if (!stream_ || ferror(stream_.get()) || fflush(stream_.get()) != 0) return false;
        *text = std::string_view(buffer_, size_);
        return true;
    }

private:
    char *buffer_ = nullptr;
    size_t size_ = 0;
    UniqueFile stream_;
};

// A stream over a descriptor, which it takes over; empty when either failed.
UniqueFile StreamOver(UniqueFd fd, const char *mode) {
    if (!fd) return UniqueFile();
    UniqueFile stream(fdopen(fd.get(), mode));
    if (stream) (void)fd.release();
    return stream;
}

// Puts `text` in the target's place with the atomic file writer; false with the error recorded.
bool WriteInPlace(const char *path, std::string_view text, const ATOMIC_FILE_ATTRS &attrs) {
    ATOMIC_WRITE_STEP step = FileWriteAtomic(path, text, attrs);
    if (step == ATOMIC_WRITE_STEP::None) return true;
    VLIBC_ERR_SET(FileWriteAtomicErrorCode(step));
    return false;
}

// A missing target is created holding only the new line. It never goes through a
// link that appeared in its place: the new file takes the place.
int CreateWithLine(const char *path, const char *key, const char *value, const char *lineFormat) {
    MemoryStream out;
    std::string_view text;
    if (!out.get()) {
        VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (fprintf(out.get(), lineFormat, key, value) < 0 || !out.Text(&text)) {
        VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    return WriteInPlace(path, text, ATOMIC_FILE_ATTRS{kAtomicFileModeFromUmask}) ? 1 : -1;
}

// Copies the target into the temporary stream with the key's line replaced;
// false (error recorded) on a read or write failure.
bool CopyReplacing(FILE *in, FILE *out, const char *key, const char *value, const char *lineFormat) {
    LineReader reader(in);
    std::string_view line;
    std::string copy;
    bool replaced = false;
    bool endsInNewline = true;  // an empty file needs no separating newline
    while (reader.Next(line)) {
        endsInNewline = line.back() == '\n';
        copy.assign(reader.data());
        if (VLIBCFileLineKeyMatch(copy.data(), key)) {
            if (replaced) continue;  // later lines of the same key are dropped
            replaced = true;
            // The line's own key text, byte for byte, before its first '='.
            std::string keyText(line.substr(0, line.find('=')));
            if (fprintf(out, lineFormat, keyText.c_str(), value) < 0) {
                VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
                return false;
            }
            continue;
        }
        if (fwrite(line.data(), 1, line.size(), out) != line.size()) {
            VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
            return false;
        }
    }
    if (reader.failed()) {
        VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
        return false;
    }
    if (!replaced) {
        if ((!endsInNewline && fputc('\n', out) == EOF) || fprintf(out, lineFormat, key, value) < 0) {
            VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
            return false;
        }
    }
    return true;
}
}  // namespace

int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *lineFormat) {
    if (!path || !key || !value) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!lineFormat) lineFormat = kDefaultLineFormat;

    // A symbolic link in the target's place is never read or written through, and a
    // FIFO there is not waited on (the status check below refuses it).
    UniqueFile in = StreamOver(UniqueFd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)), "r");
    if (!in) {
        // Only a missing file is created afresh; any other open failure must
        // not cost an existing file its content.
        if (errno != ENOENT) {
            VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
            return -1;
        }
        return CreateWithLine(path, key, value, lineFormat);
    }
    struct stat st;
    if (uint32_t refusal = KeyValueFileRefusal(in.get(), &st)) {
        VLIBC_ERR_SET(refusal);
        return -1;
    }
    // Only a regular file is rewritten: its reader would wait, its owner keep what was set.
    if (!S_ISREG(st.st_mode)) {
        VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    // Read with blocking reads again: a regular file never waits.
    if (int flags = fcntl(fileno(in.get()), F_GETFL); flags < 0 || fcntl(fileno(in.get()), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
        return -1;
    }

    MemoryStream out;
    if (!out.get()) {
        VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (!CopyReplacing(in.get(), out.get(), key, value, lineFormat)) return -1;
    std::string_view text;
    if (!out.Text(&text)) {
        VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    // The new file keeps the target's owner, group and permission bits.
    if (!WriteInPlace(path, text, ATOMIC_FILE_ATTRS{static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid}))
        return -1;
    return 1;
}
