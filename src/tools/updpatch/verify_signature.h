// "verify --key": the signature of a patch's manifest first, then every file
// against its SHA-256 in the manifest, and every file the manifest leaves out.
#pragma once

#include <string>
#include <vector>

namespace updpatch {

/// What the check of a signed patch found.
struct SignedReport {
    std::string result;          ///< "ok", "missing" (not signed), "other key" or "failed"
    std::string keyId;           ///< the key id of the signature, when it could be read
    std::string trustedComment;  ///< when the signature verifies
    std::string problem;         ///< why it is not "ok"
    struct Sum {
        std::string name;
        std::string result;   ///< "ok", "changed", "missing", "extra" or "failed"
        std::string problem;  ///< for "changed" (the sums) and "failed"
    };
    std::vector<Sum> sums;    ///< checked only when the signature verifies
    int status = 0;           ///< kExitOk, or the status of the first failure (exit_status.h)
};

/// Checks the manifest and its signature in `dir` against the public key at `publicKeyPath`.
/// False (reason in *why) only when the public key cannot be read.
bool CheckSignedPatch(const std::string &dir, const std::string &publicKeyPath, SignedReport *report,
                      std::string *why);

}  // namespace updpatch
