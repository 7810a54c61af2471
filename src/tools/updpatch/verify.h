// "verify": checks a folder's "checksum.velm" with the library's verifier and
// reports every list entry, naming the field that differs, expected against
// found; names the files of the folder that the list leaves out.
#pragma once

#include <cstdio>
#include <string>

namespace updpatch {

/// Exit statuses of verify.
enum VerifyStatus : int {
    kVerifyOk = 0,          ///< every entry verifies and every file is listed
    kVerifyFailed = 1,      ///< the list does not verify (or, under strict, a file is not listed)
    kVerifyUnreadable = 2,  ///< the folder or its list cannot be read
    kVerifyUnlisted = 3,    ///< the list verifies, but the folder holds files it does not list
};

struct VerifyOptions {
    bool strict = false;  ///< an unlisted file fails the check
    bool json = false;    ///< one JSON object instead of lines
};

/// Verifies `dir`, writing one line per list entry (or one JSON object) to `out` and complaints
/// to `err`. Returns a VerifyStatus.
int VerifyCommand(const std::string &dir, const VerifyOptions &options, FILE *out, FILE *err);

}  // namespace updpatch
