// SHA-256 of the tools (libcrypto's, through its EVP digest interface, which uses the CPU's SHA
// instructions where there are any): of bytes as they pass, of a file read by its extents, and
// as the lower-case hex that sha256sum prints.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "files.h"

namespace tools {

/// A running SHA-256; holes of a file are added as zeros. A sum the library could not start or
/// continue says so at Hex.
class Sha256 : public ByteSink {
public:
    Sha256();
    void Add(const void *data, size_t size) override;
    void AddZeros(uint64_t count) override;
    /// The digest as 64 lower-case hex digits into *hex; the sum cannot be continued afterwards.
    /// False with the reason in *why when the library failed at any step.
    bool Hex(std::string *hex, std::string *why);

private:
    struct FreeContext {
        void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, FreeContext> context_;
    bool failed_ = false;
};

/// The SHA-256 (hex) of the regular file at `path`: no link followed, never blocking on a FIFO,
/// holes not read. False with the reason in *why (errno kept: ENOENT for a missing file).
bool Sha256OfFile(const std::string &path, std::string *hex, std::string *why);

}  // namespace tools
