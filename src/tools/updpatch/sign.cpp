/*
 * Creates minisign key pairs and signs patch folders. KeygenCommand reads a password, generates
 * the pair, and writes the secret key file before the public one. LoadSecretKey reads a secret key
 * file and asks for a password only when the file says the key is encrypted. SignCommand loads
 * that key and passes it to SignPatch, which hashes the folder's files, builds the manifest, takes
 * its trusted comment from TrustedComment (the folder's VERSION keys and a time), and writes the
 * manifest and then its signature. Passwords and secret key text are wiped with sodium_memzero
 * once they have served.
 */
#include "sign.h"

#include <sys/stat.h>

#include <vector>

#include "exit_status.h"
#include "files.h"
#include "list_line.h"
#include "printable.h"
#include "sha256.h"
#include "version_keys.h"

namespace updpatch {
namespace {

// Upper bound for reading a secret key file; kKeyFileBound states the same limit in words and is
// passed to ReadRegularFile with it.
constexpr size_t kKeyFileMax = 4096;
constexpr const char *kKeyFileBound = "4 KiB";
// The version keys that the trusted comment names, in this order.
constexpr const char *kCommentKeys[] = {"unique",       "productversion", "majorversion",
                                        "minorversion", "buildphase",     "buildnumber"};
// What minisign accepts as a trusted comment.
constexpr size_t kCommentMax = 1024;

// lstat rather than stat, so a symbolic link at the path counts as existing even when it points
// nowhere, and stops keygen without --force.
bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

int KeygenCommand(const std::string &secretPath, const std::string &publicPath, bool force,
                  const PasswordSource &password, FILE *out, FILE *err) {
    // Every failure in keygen returns through this: the reason goes to err with control characters
    // escaped, and the status is bad input.
    auto fail = [&](const std::string &why) {
        std::fprintf(err, "updpatch: %s\n", tools::Printable(why).c_str());
        return tools::kExitBadInput;
    };
    if (!minisign::SodiumReady()) return fail("the cryptography library cannot start");
    // Both paths are checked before any prompt, so the user is not asked for a password only to be
    // refused afterwards.
    for (const std::string &path : {secretPath, publicPath})
        if (!force && Exists(path)) return fail(path + " exists already (--force replaces it)");
    std::string secret, why;
    if (!ReadPassword(password, "Password for the new secret key (empty: none)", true, &secret, &why))
        return fail(why + (password.fd < 0 ? ", or --no-password for a key without one" : ""));
    if (secret.empty())
        std::fprintf(err, "updpatch: warning: the secret key is not protected by a password\n");
    minisign::PublicKey publicKey;
    minisign::SecretKey secretKey;
    minisign::GenerateKeyPair(&publicKey, &secretKey);
    std::string secretText;
    const bool made = minisign::SecretKeyFile(secretKey, secret, &secretText, &why);
    // The password is wiped as soon as it has encrypted the key, on success and failure alike.
    sodium_memzero(secret.data(), secret.size());
    if (!made) return fail(why);
    auto write = [&](const std::string &path, const std::string &text, mode_t mode) {
        // With force, existing files are replaced; without it, both paths were found free above
        // and are written as new files.
        return force ? tools::ReplaceFile(path, text, mode, &why) : tools::WriteNewFile(path, text, mode, &why);
    };
    // The secret key is written first with mode 0600, and its text is wiped before anything else
    // happens. The public key is written only when the secret one was.
    const bool written = write(secretPath, secretText, 0600);
    sodium_memzero(secretText.data(), secretText.size());
    if (!written || !write(publicPath, minisign::PublicKeyFile(publicKey), 0644)) return fail(why);
    std::fprintf(out, "key id %s\nsecret key %s (keep it private)\npublic key %s\n",
                 minisign::KeyIdText(publicKey.id).c_str(), tools::Printable(secretPath).c_str(),
                 tools::Printable(publicPath).c_str());
    return tools::kExitOk;
}

bool LoadSecretKey(const std::string &path, const PasswordSource &password, minisign::SecretKey *key,
                   std::string *why) {
    if (!minisign::SodiumReady()) {
        *why = "the cryptography library cannot start";
        return false;
    }
    std::string text;
    // A key file larger than 4 KiB is refused before it is parsed.
    if (!tools::ReadRegularFile(path, kKeyFileMax, kKeyFileBound, &text, why)) return false;
    bool encrypted = false;
    std::string secret;
    // The chain stops at the first failure. The password is asked for only when the file says the
    // key is encrypted, and an unencrypted key is parsed with an empty password.
    const bool read = minisign::SecretKeyEncrypted(text, &encrypted, why) &&
                      (!encrypted || ReadPassword(password, "Password of the secret key", false, &secret, why)) &&
                      minisign::ParseSecretKeyFile(text, secret, key, why);
    // Both the password and the file text are wiped on every path, whether the key was read or
    // not.
    sodium_memzero(secret.data(), secret.size());
    sodium_memzero(text.data(), text.size());
    // The key file's path is put in front of whatever reason the step that failed gave.
    if (!read) *why = path + ": " + *why;
    return read;
}

bool TrustedComment(const std::string &dir, time_t when, std::string *comment, std::string *why) {
    std::string text;
    VersionKeys keys;
    if (!tools::ReadRegularFile(dir + "/VERSION", kVersionMax, kVersionBound, &text, why)) return false;
    if (!AddVersionText(text, &keys, why)) {
        *why = dir + "/VERSION: " + *why;
        return false;
    }
    *comment = "timestamp:" + std::to_string(static_cast<long long>(when)) + "\tfile:" + kManifestName + "\thashed";
    // Looping over kCommentKeys on the outside fixes the order, whatever order VERSION uses. A key
    // absent from VERSION is left out, and every entry of keys with a listed name is appended.
    for (const char *name : kCommentKeys)
        for (const auto &[key, value] : keys)
            if (key == name) *comment += "\t" + key + ":" + tools::Printable(value);
    // Checked after the whole comment is built, so the limit counts the time, the manifest name
    // and all the keys together.
    if (comment->size() > kCommentMax) {
        *why = dir + "/VERSION: its keys make a trusted comment longer than " + std::to_string(kCommentMax) + " bytes";
        return false;
    }
    return true;
}

bool SignPatch(const std::string &dir, const minisign::SecretKey &key, std::optional<time_t> epoch, const Sums &known,
               bool replace, std::string *why) {
    std::vector<std::string> names;
    if (!PatchFiles(dir, &names, why)) return false;
    Sums sums;
    for (const std::string &name : names) {
        // A sum given in known is used as it stands, and the file is not read. Any other file is
        // hashed, straight into its slot in sums.
        auto it = known.find(name);
        if (it != known.end()) sums[name] = it->second;
        else if (!tools::Sha256OfFile(dir + "/" + name, &sums[name], why)) return false;
    }
    const std::string manifest = ManifestText(sums);
    std::string comment;
    // Without an epoch the current time goes into the comment, so two signings differ; with one,
    // the same inputs and key give the same bytes.
    if (!TrustedComment(dir, epoch ? *epoch : time(nullptr), &comment, why)) return false;
    const std::string signature = minisign::SignatureFile(key, manifest, comment, "signature from updpatch secret key");
    // The manifest is written first and then the signature. With an epoch, each file's time is set
    // to it right after it is written.
    for (const auto &[name, text] : {std::pair<std::string, const std::string &>{kManifestName, manifest},
                                     {kManifestSignatureName, signature}}) {
        const std::string path = dir + "/" + name;
        if (!(replace ? tools::ReplaceFile(path, text, 0644, why) : tools::WriteNewFile(path, text, 0644, why)))
            return false;
        if (epoch && !tools::SetTime(path, *epoch, why)) return false;
    }
    return true;
}

int SignCommand(const std::string &dir, const std::string &secretPath, const PasswordSource &password,
                std::optional<time_t> epoch, FILE *out, FILE *err) {
    auto fail = [&](const std::string &why) {
        std::fprintf(err, "updpatch: %s\n", tools::Printable(why).c_str());
        return tools::kExitBadInput;
    };
    minisign::SecretKey key;
    std::string why;
    if (!LoadSecretKey(secretPath, password, &key, &why)) return fail(why);
    // Empty known, so every file is hashed afresh; replace is true, so the manifest and signature
    // of an earlier signing are overwritten.
    if (!SignPatch(dir, key, epoch, {}, true, &why)) return fail(why);
    std::fprintf(out, "%s: %s and %s written, signed by key id %s\n", tools::Printable(dir).c_str(), kManifestName,
                 kManifestSignatureName, minisign::KeyIdText(key.id).c_str());
    return tools::kExitOk;
}

}  // namespace updpatch
