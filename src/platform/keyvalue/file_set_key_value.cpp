#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/format.h"
#include "platform/core/unique.h"
#include "platform/keyvalue/keyvalue.h"
#include "platform/keyvalue/line_reader.h"

// The line format is the caller's, part of this function's contract ("%s=%s\n"
// unless given): it cannot be a literal here, so only this file formats a
// non-literal.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {
constexpr const char kModule[] = "file_set_key_value.c";
constexpr const char kDefaultLineFormat[] = "%s=%s\n";

// Writes, flushes, syncs and closes the stream; false on any failure.
bool FinishStream(UniqueFile &stream) {
    bool ok = fflush(stream.get()) == 0 && fsync(fileno(stream.get())) == 0;
    FILE *f = stream.release();
    if (fclose(f) != 0) ok = false;
    return ok;
}

// A stream over a descriptor, which it takes over; empty when either failed.
UniqueFile StreamOver(UniqueFd fd, const char *mode) {
    if (!fd) return UniqueFile();
    UniqueFile stream(fdopen(fd.get(), mode));
    if (stream) (void)fd.release();
    return stream;
}

// A missing target is created holding only the new line. It is created afresh:
// a link or anything else that appeared in its place is neither followed nor reused.
int CreateWithLine(const char *path, const char *key, const char *value, const char *lineFormat) {
    UniqueFile out = StreamOver(UniqueFd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)), "w");
    if (!out) {
        VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    if (fprintf(out.get(), lineFormat, key, value) < 0 || !FinishStream(out)) {
        VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    return 1;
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

    // A symbolic link in the target's place is never read or written through.
    UniqueFile in = StreamOver(UniqueFd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), "r");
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

    char tempPath[4096] = {};
    if (BoundedFormat(tempPath, sizeof tempPath, "%s.XXXXXX", path) >= static_cast<int>(sizeof tempPath)) {
        // A cut template would name a file somewhere else.
        VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    UniqueFd tempFd(mkstemp(tempPath));
    if (!tempFd) {
        VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    // Until the rename succeeds the temporary name is removed on every way out.
    ScopeExit removeTemp([&tempPath] { unlink(tempPath); });
    UniqueFile out(fdopen(tempFd.get(), "w"));
    if (!out) {
        VLIBC_ERR_SET(VLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    (void)tempFd.release();  // now owned by the stream

    if (!CopyReplacing(in.get(), out.get(), key, value, lineFormat)) return -1;
    if (fflush(out.get()) != 0 || fsync(fileno(out.get())) != 0 ||
        fchown(fileno(out.get()), st.st_uid, st.st_gid) != 0 ||
        fchmod(fileno(out.get()), st.st_mode & 07777) != 0 || fclose(out.release()) != 0) {
        VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    if (rename(tempPath, path) != 0) {
        VLIBC_ERR_SET(VLIBC_ERR_RENAME_FAILED);
        return -1;
    }
    removeTemp.dismiss();
    return 1;
}
