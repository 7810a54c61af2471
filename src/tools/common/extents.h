// Reads a regular file extent by extent: its data in pieces, its holes (SEEK_DATA,
// SEEK_HOLE) only as counts of zero bytes, so that a sparse file far larger than
// its data costs only its data.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tools {

/// Hands the `size` bytes of `fd` to `data(offset, bytes, count)` in pieces of at most `pieceSize`
/// bytes, each read into the buffer that `nextBuffer()` gives for it, and `zeros(count)` for each
/// hole, in file order. False with errno set on a read error, (errno EIO) when the file became
/// shorter, or when `data` returns false.
template <typename NextBuffer, typename Data, typename Zeros>
bool ForEachExtentInto(int fd, off_t size, size_t pieceSize, NextBuffer nextBuffer, Data data, Zeros zeros) {
    for (off_t at = 0; at < size;) {
        off_t start = lseek(fd, at, SEEK_SET) < 0 ? -1 : lseek(fd, at, SEEK_DATA);
        if (start < 0 && errno == ENXIO) start = size;  // only a hole up to the end
        else if (start < 0) start = at;                 // no hole support: all of it is data
        start = std::min(start, size);
        if (start > at) zeros(static_cast<uint64_t>(start - at));
        at = start;
        if (at >= size) break;
        off_t end = lseek(fd, at, SEEK_HOLE);
        if (end < 0 || end > size) end = size;
        while (at < end) {
            const size_t want = static_cast<size_t>(std::min<off_t>(end - at, static_cast<off_t>(pieceSize)));
            char *buffer = nextBuffer();
            ssize_t n = pread(fd, buffer, want, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = EIO;
                return false;
            }
            if (!data(at, buffer, static_cast<size_t>(n))) return false;
            at += n;
        }
    }
    return true;
}

/// ForEachExtentInto with every piece read into the one `buffer`.
template <typename Data, typename Zeros>
bool ForEachExtent(int fd, off_t size, char *buffer, size_t pieceSize, Data data, Zeros zeros) {
    return ForEachExtentInto(fd, size, pieceSize, [buffer] { return buffer; }, data, zeros);
}

}  // namespace tools
