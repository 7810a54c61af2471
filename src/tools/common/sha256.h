// SHA-256 of the tools (libsodium's): of bytes as they pass, of a file read by its extents,
// and as the lower-case hex that sha256sum prints.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "files.h"

namespace tools {

/// Makes libsodium ready (once; any thread). False when it cannot start.
bool SodiumReady();

/// A running SHA-256; holes of a file are added as zeros.
class Sha256 : public ByteSink {
public:
    Sha256();
    void Add(const void *data, size_t size) override;
    void AddZeros(uint64_t count) override;
    /// The digest as 64 lower-case hex digits; the sum cannot be continued afterwards.
    std::string Hex();

private:
    crypto_hash_sha256_state state_{};
};

/// The SHA-256 (hex) of the regular file at `path`: no link followed, never blocking on a FIFO,
/// holes not read. False with the reason in *why (errno kept: ENOENT for a missing file).
bool Sha256OfFile(const std::string &path, std::string *hex, std::string *why);

}  // namespace tools
