// minisign's key and signature files, so that minisign and updpatch check each other's
// signatures: Ed25519 keys with an 8-byte key id, a secret key optionally encrypted with a
// password (scrypt), and a detached signature of the BLAKE2b-512 of a file ("prehashed")
// with a trusted comment under a second signature. The cryptography is libsodium's.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

namespace updpatch::minisign {

constexpr size_t kKeyIdBytes = 8;

/// Makes libsodium ready (once; any thread). False when it cannot start.
bool SodiumReady();

struct PublicKey {
    unsigned char id[kKeyIdBytes] = {};
    unsigned char key[crypto_sign_PUBLICKEYBYTES] = {};
};

/// A secret key; its bytes are wiped when it goes.
struct SecretKey {
    SecretKey() = default;
    SecretKey(const SecretKey &) = delete;
    SecretKey &operator=(const SecretKey &) = delete;
    ~SecretKey() { sodium_memzero(key, sizeof key); }
    unsigned char id[kKeyIdBytes] = {};
    unsigned char key[crypto_sign_SECRETKEYBYTES] = {};
};

/// A key id as minisign shows it: 16 upper-case hex digits of the id read as a little-endian number.
std::string KeyIdText(const unsigned char id[kKeyIdBytes]);

/// A new key pair with a random key id.
void GenerateKeyPair(PublicKey *publicKey, SecretKey *secretKey);

/// The public key file: "untrusted comment: ..." and the key's line.
std::string PublicKeyFile(const PublicKey &key);

/// Reads a public key file. False with the reason in *why.
bool ParsePublicKeyFile(std::string_view text, PublicKey *key, std::string *why);

/// The secret key file, encrypted with `password` unless it is empty. False when the
/// password's key derivation fails (not enough memory).
bool SecretKeyFile(const SecretKey &key, const std::string &password, std::string *text, std::string *why);

/// Whether a secret key file needs a password. False with the reason when it is no secret key file.
bool SecretKeyEncrypted(std::string_view text, bool *encrypted, std::string *why);

/// Reads a secret key file with its password (ignored for a key without one). False with the
/// reason (a wrong password among them) in *why.
bool ParseSecretKeyFile(std::string_view text, const std::string &password, SecretKey *key, std::string *why);

/// The signature file of `message`: the prehashed signature and the trusted comment's signature.
/// `trustedComment` and `untrustedComment` are single lines.
std::string SignatureFile(const SecretKey &key, std::string_view message, const std::string &trustedComment,
                          const std::string &untrustedComment);

/// A signature file as read.
struct Signature {
    bool prehashed = true;  ///< "ED": the signature is of the BLAKE2b-512 of the file ("Ed": of the file)
    unsigned char id[kKeyIdBytes] = {};
    unsigned char signature[crypto_sign_BYTES] = {};
    std::string trustedComment;
    unsigned char commentSignature[crypto_sign_BYTES] = {};
};

/// Reads a signature file. False with the reason in *why.
bool ParseSignatureFile(std::string_view text, Signature *signature, std::string *why);

enum class Check {
    kOk,
    kOtherKey,           ///< made with another key (the ids differ)
    kBadSignature,       ///< the file or the signature was changed
    kBadTrustedComment,  ///< the trusted comment or its signature was changed
};

/// Checks `signature` of `message` against `key`: the key id, the signature, the trusted comment.
Check Verify(const PublicKey &key, const Signature &signature, std::string_view message);

}  // namespace updpatch::minisign
