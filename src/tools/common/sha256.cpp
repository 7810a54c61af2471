#include "sha256.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "extents.h"
#include "files.h"
#include "platform/core/unique.h"

namespace tools {
namespace {

// The library starts without reading the host's OpenSSL configuration: the tools need only the
// built-in SHA-256, and a configuration must not make a static program load modules.
bool CryptoReady() {
    static const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    return ready;
}

}  // namespace

Sha256::Sha256() : context_(CryptoReady() ? EVP_MD_CTX_new() : nullptr) {
    failed_ = !context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1;
}

void Sha256::Add(const void *data, size_t size) {
    if (!failed_ && EVP_DigestUpdate(context_.get(), data, size) != 1) failed_ = true;
}

void Sha256::AddZeros(uint64_t count) {
    // A hole has no shortcut in SHA-256: its zeros are hashed, but never read from the disk.
    static const unsigned char zeros[64 << 10] = {};
    while (count > 0 && !failed_) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof zeros));
        Add(zeros, n);
        count -= n;
    }
}

bool Sha256::Hex(std::string *hex, std::string *why) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (failed_ || EVP_DigestFinal_ex(context_.get(), digest, &size) != 1 || size != 32) {
        failed_ = true;
        *why = "the cryptography library cannot take a SHA-256";
        return false;
    }
    static const char digits[] = "0123456789abcdef";
    hex->clear();
    for (unsigned int i = 0; i < size; ++i) {
        hex->push_back(digits[digest[i] >> 4]);
        hex->push_back(digits[digest[i] & 0xf]);
    }
    failed_ = true;  // finished: nothing more can be added
    return true;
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
    return sum.Hex(hex, why);
}

}  // namespace tools
