#include "sha256.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "extents.h"
#include "files.h"
#include "platform/core/unique.h"

namespace tools {

bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

Sha256::Sha256() { crypto_hash_sha256_init(&state_); }

void Sha256::Add(const void *data, size_t size) {
    crypto_hash_sha256_update(&state_, static_cast<const unsigned char *>(data), size);
}

void Sha256::AddZeros(uint64_t count) {
    // A hole has no shortcut in SHA-256: its zeros are hashed, but never read from the disk.
    static const unsigned char zeros[64 << 10] = {};
    while (count > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof zeros));
        crypto_hash_sha256_update(&state_, zeros, n);
        count -= n;
    }
}

std::string Sha256::Hex() {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_, digest);
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

bool Sha256OfFile(const std::string &path, std::string *hex, std::string *why) {
    UniqueFd fd;
    struct stat st;
    if (!OpenRegularFile(path, &fd, &st, why)) return false;
    constexpr size_t kPiece = 256 << 10;
    auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
    Sha256 sum;
    if (!ForEachExtent(
            fd.get(), st.st_size, buf.get(), kPiece,
            [&](off_t, const char *data, size_t n) {
                sum.Add(data, n);
                return true;
            },
            [&](uint64_t zeros) { sum.AddZeros(zeros); })) {
        *why = ErrnoMessage("cannot read", path);
        return false;
    }
    *hex = sum.Hex();
    return true;
}

}  // namespace tools
