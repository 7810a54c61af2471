#include "crc32.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "extents.h"
#include "platform/core/unique.h"

namespace tools {

uint32_t Crc32(uint32_t crc, const void *data, size_t size) {
    const auto *bytes = static_cast<const Bytef *>(data);
    uLong c = crc;
    // zlib takes the length as an unsigned int.
    while (size > 0) {
        const uInt n = size > UINT_MAX ? UINT_MAX : static_cast<uInt>(size);
        c = crc32(c, bytes, n);
        bytes += n;
        size -= n;
    }
    return static_cast<uint32_t>(c);
}

uint32_t Crc32Zeros(uint32_t crc, uint64_t count) {
    if (count == 0) return crc;
    // Zero bytes only multiply the inner (uninverted) register by x^(8*count) modulo the
    // polynomial; zlib's combine operator for that length does exactly this multiplication.
    const uLong op = crc32_combine_gen64(static_cast<z_off64_t>(count));
    return static_cast<uint32_t>(~crc32_combine_op(~static_cast<uLong>(crc) & 0xFFFFFFFFu, 0, op) & 0xFFFFFFFFu);
}

bool Crc32OfFile(const std::string &path, uint32_t *crc, long *size) {
    // A file of a patch from anywhere: no link followed, no FIFO or device waited on.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    // Pieces that stay in the core's cache between the read and the sum.
    constexpr size_t kPiece = 256 << 10;
    auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
    uint32_t c = 0;
    if (!ForEachExtent(
            fd.get(), st.st_size, buf.get(), kPiece,
            [&](off_t, const char *data, size_t n) {
                c = Crc32(c, data, n);
                return true;
            },
            [&](uint64_t zeros) { c = Crc32Zeros(c, zeros); }))
        return false;
    *crc = c;
    *size = static_cast<long>(st.st_size);
    return true;
}

}  // namespace tools
