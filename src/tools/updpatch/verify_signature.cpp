/*
 * Checks a signed patch folder in two stages. CheckSignedPatch loads the public key, then reads
 * the manifest and its minisign signature from the folder and verifies them. Only when the
 * signature holds does CheckSums hash each manifest entry and list the folder entries that the
 * manifest leaves out. A problem with the key is returned as false with a reason. Each problem
 * with the patch itself is recorded in the SignedReport as a result word and exit status, and the
 * function still returns true. The sums are filled only after a good signature, so every entry
 * comes from a manifest that verified.
 */
#include "verify_signature.h"

#include <cerrno>
#include <set>
#include <tuple>

#include "exit_status.h"
#include "files.h"
#include "list_line.h"
#include "manifest.h"
#include "minisign.h"
#include "sha256.h"

namespace updpatch {
namespace {

// The read limit for the public key file; the "4 KiB" passed with it in CheckSignedPatch is only
// the wording shown when the file is larger.
constexpr size_t kKeyFileMax = 4096;

// True when a manifest name stays inside the folder: relative, without "." or ".." parts.
bool NameInside(const std::string &name) {
    // An empty or absolute name fails at once. Example: "a/b" splits into "a" and "b" and passes,
    // while "a//b", "a/" and "./a" each yield an empty or "." part and fail.
    if (name.empty() || name[0] == '/') return false;
    size_t start = 0;
    // The loop runs while start <= size so that the part after the last slash is checked too;
    // after that part, start becomes size+1 and the loop ends.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// Checks every line of the manifest against its file, then names the files it leaves out.
void CheckSums(const std::string &dir, const std::string &manifest, SignedReport *report) {
    // Names of well-formed manifest lines, matched later against the folder's entries. A line with
    // a problem adds no name, so its file, if present, is also reported as extra.
    std::set<std::string> listed;
    for (const ManifestLine &line : ParseManifest(manifest)) {
        // A line without a readable name is labelled by its line number, so the report still
        // points at it.
        SignedReport::Sum sum{line.name.empty() ? "line " + std::to_string(line.number) : line.name, "ok", ""};
        std::string hex, why;
        if (line.problem.empty()) listed.insert(line.name);
        // The checks run in order and the first that fails decides the result: a malformed line,
        // then a path outside the folder (tested before any file is opened), then an unreadable
        // file, then a hash mismatch.
        if (!line.problem.empty()) {
            sum.result = "failed";
            sum.problem = line.problem;
        } else if (!NameInside(line.name)) {
            sum.result = "failed";
            sum.problem = "the path leaves the folder";
        } else if (!tools::Sha256OfFile(dir + "/" + line.name, &hex, &why)) {
            // errno is read right after Sha256OfFile fails. ENOENT counts as "missing" with no
            // problem text; any other error counts as "failed" with the reason.
            sum.result = errno == ENOENT ? "missing" : "failed";
            sum.problem = errno == ENOENT ? "" : why;
        } else if (hex != line.hex) {
            sum.result = "changed";
            sum.problem = "SHA-256 differs: expected " + line.hex + ", found " + hex;
        }
        report->sums.push_back(std::move(sum));
    }
    std::vector<std::string> present;
    std::string why;
    // If the folder's entries cannot be listed, one "failed" entry named by the folder takes the
    // place of the extra-file check.
    if (!PatchEntries(dir, &present, &why)) {
        report->sums.push_back({dir, "failed", why});
        return;
    }
    // Each entry that PatchEntries returns and that no good manifest line named is reported as
    // "extra".
    for (const std::string &name : present)
        if (!listed.count(name)) report->sums.push_back({name, "extra", std::string("not in ") + kManifestName});
}

}  // namespace

bool CheckSignedPatch(const std::string &dir, const std::string &publicKeyPath, SignedReport *report,
                      std::string *why) {
    std::string keyText;
    minisign::PublicKey key;
    // Sodium is checked before anything is read. This failure and the key failures below return
    // false, and in those cases the report is left untouched.
    if (!minisign::SodiumReady()) {
        *why = "the cryptography library cannot start";
        return false;
    }
    if (!tools::ReadRegularFile(publicKeyPath, kKeyFileMax, "4 KiB", &keyText, why)) return false;
    if (!minisign::ParsePublicKeyFile(keyText, &key, why)) {
        *why = publicKeyPath + ": " + *why;
        return false;
    }
    // Records a patch failure in the report; each caller then returns true, because the check
    // itself ran to its end.
    auto fail = [&](const char *result, int status, const std::string &problem) {
        report->result = result;
        report->status = status;
        report->problem = problem;
    };
    const std::string manifestPath = dir + "/" + kManifestName, signaturePath = dir + "/" + kManifestSignatureName;
    std::string manifest, signatureText, problem;
    // The manifest and the signature are read by the same code, each with its own size limit. The
    // binding holds references, so each read fills manifest or signatureText directly.
    for (const auto &[path, text, max] : {std::tuple<const std::string &, std::string &, size_t>{manifestPath, manifest, kListMax},
                                          {signaturePath, signatureText, kSignatureMax}}) {
        if (tools::ReadRegularFile(path, max, max == kListMax ? kListBound : kSignatureBound, &text, &problem)) continue;
        // errno from the failed read separates an absent file (the patch is unsigned,
        // kExitUnsigned) from any other read error (kExitBadSignature). The first file that fails
        // ends the check.
        if (errno == ENOENT) fail("missing", tools::kExitUnsigned, path + " is missing: the patch is not signed");
        else fail("failed", tools::kExitBadSignature, problem);
        return true;
    }
    minisign::Signature signature;
    if (!minisign::ParseSignatureFile(signatureText, &signature, &problem)) {
        fail("failed", tools::kExitBadSignature, signaturePath + ": " + problem);
        return true;
    }
    // The key id is stored before verification, so even an "other key" result can name the signer.
    report->keyId = minisign::KeyIdText(signature.id);
    // Every Check value other than kOk records its own result and returns before any file is
    // hashed.
    switch (minisign::Verify(key, signature, manifest)) {
        case minisign::Check::kOk: break;
        case minisign::Check::kOtherKey:
            fail("other key", tools::kExitOtherKey,
                 "signed by key id " + report->keyId + ", not by key id " + minisign::KeyIdText(key.id) + " of " +
                     publicKeyPath);
            return true;
        case minisign::Check::kBadSignature:
            fail("failed", tools::kExitBadSignature,
                 std::string("the signature does not match ") + kManifestName + " (the manifest or its signature was changed)");
            return true;
        case minisign::Check::kBadTrustedComment:
            fail("failed", tools::kExitBadSignature, "the trusted comment does not match its signature (it was changed)");
            return true;
    }
    report->result = "ok";
    report->trustedComment = signature.trustedComment;
    // Files are hashed only after the signature verifies, so every name and sum compared comes
    // from the signed manifest.
    CheckSums(dir, manifest, report);
    // Any sum that is not "ok" sets kExitSumsDiffer, while result stays "ok": the signature held
    // even though the files differ.
    for (const SignedReport::Sum &sum : report->sums)
        if (sum.result != "ok") report->status = tools::kExitSumsDiffer;
    return true;
}

}  // namespace updpatch
