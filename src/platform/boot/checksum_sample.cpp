#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "platform/boot/checksum.h"
#include "platform/core/error.h"
#include "platform/core/unique.h"

namespace {
constexpr const char kModule[] = "checksum_sample.c";

// Fixed samples of the kinds that have no content to read.
struct FixedSample {
    long position;
    long value;
};
constexpr FixedSample kBlockDevice{117, 2552};
constexpr FixedSample kCharDevice{130, 1814};
constexpr FixedSample kFifo{51, 1824};
constexpr FixedSample kEmpty{0, 2767};

long RandomBelow(long limit) {
    static std::mt19937_64 generator{std::random_device{}()};
    return static_cast<long>(generator() % static_cast<unsigned long>(limit));
}

// The read position for a requested position of a file of `size` bytes (size > 0, requested >= 0).
long ReadPosition(long requested, long size) {
    if (requested < size - 3) return requested;
    if (requested <= 3) return size < 4 ? 0 : size - 4;
    return requested - 4;
}

// Sums min(size, 4) bytes of the ordinary file at readPos. The file is opened without
// following a link and without blocking, and must still be the file that lstat saw.
int SumBytes(const char *path, const struct stat &seen, long readPos, long *value) {
    UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat now;
    if (!fd || fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino != seen.st_ino ||
        now.st_dev != seen.st_dev) {
        VLIBC_ERR_SET(VELM_CKSUM_ERR_OPEN);
        return VELM_CKSUM_ERR_OPEN;
    }
    if (lseek(fd.get(), readPos, SEEK_SET) != readPos) {
        VLIBC_ERR_SET(VELM_CKSUM_ERR_SEEK);
        return VELM_CKSUM_ERR_SEEK;
    }
    unsigned char buf[4] = {0, 0, 0, 0};
    size_t want = seen.st_size < 4 ? static_cast<size_t>(seen.st_size) : 4;
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd.get(), buf + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < want) {
        VLIBC_ERR_SET(VELM_CKSUM_ERR_READ);
        return VELM_CKSUM_ERR_READ;
    }
    *value = buf[0] + buf[1] + buf[2] + buf[3];
    return 0;
}
}  // namespace

int VELMChecksumSample(const char *path, long *position, long *value, long *size) {
    if (!path || !position || !value || !size) {
        VLIBC_ERR_SET(VELM_CKSUM_ERR_MISMATCH);
        return VELM_CKSUM_ERR_MISMATCH;
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
        VLIBC_ERR_SET(VELM_CKSUM_ERR_STAT);
        return VELM_CKSUM_ERR_STAT;
    }
    const FixedSample *fixed = S_ISBLK(st.st_mode)    ? &kBlockDevice
                               : S_ISCHR(st.st_mode)  ? &kCharDevice
                               : S_ISFIFO(st.st_mode) ? &kFifo
                               : st.st_size == 0      ? &kEmpty
                                                      : nullptr;
    if (fixed) {
        *position = fixed->position;
        *value = fixed->value;
        *size = 0;
        return 0;
    }
    long fileSize = static_cast<long>(st.st_size);
    bool random = *position == VELM_CHECKSUM_RANDOM_POSITION;
    // The requested position is the position key minus the size; below zero it cannot be sampled.
    if (!random && (*position < 0 || *position < fileSize)) {
        VLIBC_ERR_SET(VELM_CKSUM_ERR_POSITION);
        return VELM_CKSUM_ERR_POSITION;
    }
    long requested = random ? RandomBelow(fileSize) : *position - fileSize;
    if (S_ISLNK(st.st_mode)) {
        // A link is never followed: its sample is the position itself.
        *position = requested;
        *value = requested;
        *size = fileSize;
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        // Directories and other kinds with content are not read.
        VLIBC_ERR_SET(VELM_CKSUM_ERR_OPEN);
        return VELM_CKSUM_ERR_OPEN;
    }
    long readPos = ReadPosition(requested, fileSize);
    long sum = 0;
    if (int rc = SumBytes(path, st, readPos, &sum)) return rc;
    *position = readPos;
    *value = sum;
    *size = fileSize;
    return 0;
}
