// Signed patches: the key pair (keygen), and the manifest of a patch folder with
// its signature ("SHA256SUMS", "SHA256SUMS.minisig"), written by build --sign or
// by sign for a patch built earlier. The trusted comment of the signature names
// the patch's version keys and the build time (SOURCE_DATE_EPOCH when set), so
// that two builds of the same inputs with the same key are byte for byte the same.
#pragma once

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "manifest.h"
#include "minisign.h"
#include "password.h"

namespace updpatch {

/// Writes a new key pair: SECRET (0600, never shown) and PUBLIC (0644); an existing file only
/// with `force`. Returns the exit status (exit_status.h).
int KeygenCommand(const std::string &secretPath, const std::string &publicPath, bool force,
                  const PasswordSource &password, FILE *out, FILE *err);

/// Reads the secret key at `path`, asking for its password when it has one. False with the reason.
bool LoadSecretKey(const std::string &path, const PasswordSource &password, minisign::SecretKey *key,
                   std::string *why);

/// The trusted comment of a patch's signature: the time, the manifest's name, the version keys.
bool TrustedComment(const std::string &dir, time_t when, std::string *comment, std::string *why);

/// Writes the manifest and its signature into `dir`, taking the sums in `known` (by name) as
/// they are and reading the other files; `replace` replaces files of an earlier signing. The
/// files get the time `epoch` when it is given. False with the reason.
bool SignPatch(const std::string &dir, const minisign::SecretKey &key, std::optional<time_t> epoch, const Sums &known,
               bool replace, std::string *why);

/// "sign": signs the patch built earlier in `dir`. Returns the exit status.
int SignCommand(const std::string &dir, const std::string &secretPath, const PasswordSource &password,
                std::optional<time_t> epoch, FILE *out, FILE *err);

}  // namespace updpatch
