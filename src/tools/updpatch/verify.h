// "verify": checks a folder's "checksum.velm" with the library's verifier and
// reports every list entry, naming the field that differs, expected against found.
#pragma once

#include <cstdio>
#include <string>

namespace updpatch {

/// Verifies `dir`, writing one line per list entry to `out` and complaints to `err`.
/// Returns the exit status: 0 all verify, 1 a check failed, 2 the folder or list cannot be read.
int VerifyCommand(const std::string &dir, FILE *out, FILE *err);

}  // namespace updpatch
