// "verify": checks a folder's "checksum.velm" with the library's verifier and
// reports every list entry, naming the field that differs, expected against
// found; names the files of the folder that the list leaves out.
#pragma once

#include <cstdio>
#include <string>

namespace updpatch {

struct VerifyOptions {
    bool strict = false;  ///< an unlisted file fails the check
    bool json = false;    ///< one JSON object instead of lines
    std::string publicKey;  ///< check the signed manifest with this public key first
};

/// Verifies `dir`, writing one line per list entry (or one JSON object) to `out` and complaints
/// to `err`. Returns the exit status (exit_status.h): kExitOk, kExitFailed (the list does not
/// verify, or under strict a file is not listed), kExitBadInput (the folder or its list cannot be
/// read) or kExitUnlisted (the list verifies, but the folder holds files it does not list); with
/// a public key, a failure of the signature or of the signed sums first (kExitUnsigned,
/// kExitOtherKey, kExitBadSignature, kExitSumsDiffer).
int VerifyCommand(const std::string &dir, const VerifyOptions &options, FILE *out, FILE *err);

}  // namespace updpatch
