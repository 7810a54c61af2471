#include "crc32.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <memory>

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
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    // Pieces that stay in the core's cache between the read and the sum.
    constexpr size_t kPiece = 256 << 10;
    auto buf = std::make_unique_for_overwrite<unsigned char[]>(kPiece);
    uint32_t c = 0;
    long total = 0;
    for (;;) {
        ssize_t n = read(fd.get(), buf.get(), kPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        c = Crc32(c, buf.get(), static_cast<size_t>(n));
        total += n;
    }
    *crc = c;
    *size = total;
    return true;
}

}  // namespace tools
