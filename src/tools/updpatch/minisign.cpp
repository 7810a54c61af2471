/*
 * Reads and writes minisign's key and signature files and signs and verifies with libsodium. Each
 * file is an "untrusted comment" line and a base64 line of fixed binary layout, read through
 * Lines, CommentAndBytes and FromBase64. A secret key's id, key and checksum are XORed as one
 * block with an scrypt stream when a password is set, and the checksum recomputed after decryption
 * is what exposes a wrong password. SignatureFile signs the BLAKE2b-512 of the message and then
 * signs that signature with the trusted comment appended; Verify checks the key id, the signature
 * and the comment in that order.
 */
#include "minisign.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace updpatch::minisign {
namespace {

constexpr char kUntrusted[] = "untrusted comment: ";
constexpr char kTrusted[] = "trusted comment: ";
// These two-byte tags lead each binary block and are compared with memcmp to tell algorithms and
// key derivations apart.
constexpr unsigned char kEd[2] = {'E', 'd'};        // Ed25519; a signature of the file itself
constexpr unsigned char kPrehashed[2] = {'E', 'D'};  // a signature of the file's BLAKE2b-512
constexpr unsigned char kScrypt[2] = {'S', 'c'};
// Two zero bytes in the key-derivation slot mark a secret key stored without a password.
constexpr unsigned char kNoKdf[2] = {0, 0};
constexpr unsigned char kBlake2b[2] = {'B', '2'};
// minisign's cost of the password's key derivation: scrypt's "sensitive" limits.
constexpr uint64_t kOpsLimit = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
constexpr uint64_t kMemLimit = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;
// The longest comment line minisign reads.
constexpr size_t kCommentMax = 1024;

// The secret part of a secret key file: key id, secret key, checksum. Encrypted as a whole.
constexpr size_t kSecretPart = kKeyIdBytes + crypto_sign_SECRETKEYBYTES + crypto_generichash_BYTES;
// Signature algorithm, key derivation, checksum algorithm, salt, limits, secret part.
constexpr size_t kSecretFileBytes = 2 + 2 + 2 + crypto_pwhash_scryptsalsa208sha256_SALTBYTES + 8 + 8 + kSecretPart;
// 2 + 8 + 32 = 42 bytes, which base64 writes as 56 characters.
constexpr size_t kPublicFileBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
// 2 + 8 + 64 = 74 bytes.
constexpr size_t kSignatureBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;

// Bytes wiped when they go.
class Secret {
public:
    // The vector value-initialises its bytes, so unset fields such as the salt of a key without a
    // password stay zero.
    explicit Secret(size_t size) : bytes_(size) {}
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    ~Secret() { sodium_memzero(bytes_.data(), bytes_.size()); }
    unsigned char *data() { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<unsigned char> bytes_;
};

std::string Base64(const unsigned char *data, size_t size) {
    // sodium_base64_ENCODED_LEN counts the terminating NUL, so the string is cut back to its text
    // length afterwards: 42 bytes give 57, then 56.
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Decodes exactly `size` bytes of base64.
bool FromBase64(std::string_view text, unsigned char *out, size_t size) {
    size_t length = 0;
    const char *end = nullptr;
    // Requiring the decoded length to equal `size` and the parse to end at the text's end refuses
    // short input and trailing characters.
    return sodium_base642bin(out, size, text.data(), text.size(), nullptr, &length, &end,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           length == size && end == text.data() + text.size();
}

// The lines of a key or signature file (LF or CR LF ends), without their ends.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        // substr with npos takes the rest, so a last line without a newline is kept, and a
        // trailing newline adds no empty line.
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Reads "untrusted comment: ..." and the base64 line of `size` bytes after it.
bool CommentAndBytes(std::string_view text, const char *what, unsigned char *out, size_t size, std::string *why) {
    std::vector<std::string_view> lines = Lines(text);
    // Only the prefix of the first line is checked; what follows it is free text.
    if (lines.size() < 2 || lines[0].substr(0, sizeof kUntrusted - 1) != kUntrusted) {
        *why = std::string("no ") + what + " (it begins with \"untrusted comment: \" and a line of base64)";
        return false;
    }
    if (!FromBase64(lines[1], out, size)) {
        *why = std::string("no ") + what + " (its second line is no base64 of " + std::to_string(size) + " bytes)";
        return false;
    }
    return true;
}

void StoreLe64(unsigned char *to, uint64_t value) {
    for (int i = 0; i < 8; ++i) to[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t LoadLe64(const unsigned char *from) {
    uint64_t value = 0;
    // Byte 0 ends up least significant: an id of {1, 0, 0, 0, 0, 0, 0, 0} reads as 1.
    for (int i = 7; i >= 0; --i) value = (value << 8) | from[i];
    return value;
}

// The checksum of a secret key: BLAKE2b-256 of the signature algorithm, the key id and the key.
void SecretChecksum(const unsigned char *keyId, const unsigned char *key, unsigned char *checksum) {
    crypto_generichash_state state;
    // The checksum covers the "Ed" tag as well, so a key filed under another algorithm tag fails
    // the check.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
    crypto_generichash_update(&state, kEd, sizeof kEd);
    crypto_generichash_update(&state, keyId, kKeyIdBytes);
    crypto_generichash_update(&state, key, crypto_sign_SECRETKEYBYTES);
    crypto_generichash_final(&state, checksum, crypto_generichash_BYTES);
}

// XORs the secret part with the stream that the password derives (scrypt over the salt).
bool Crypt(unsigned char *part, const std::string &password, const unsigned char *salt, uint64_t ops, uint64_t mem,
           std::string *why) {
    // The stream is as long as the secret part and is wiped with it when Crypt returns.
    Secret stream(kSecretPart);
    if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(), password.size(), salt, ops,
                                           static_cast<size_t>(mem)) != 0) {
        *why = "the password's key derivation failed (it needs " + std::to_string(mem >> 20) + " MiB of memory)";
        return false;
    }
    // XOR is its own inverse, so the same call encrypts in SecretKeyFile and decrypts in
    // ParseSecretKeyFile.
    for (size_t i = 0; i < kSecretPart; ++i) part[i] ^= stream.data()[i];
    return true;
}

void Blake2b512(std::string_view message, unsigned char out[crypto_generichash_BYTES_MAX]) {
    crypto_generichash(out, crypto_generichash_BYTES_MAX, reinterpret_cast<const unsigned char *>(message.data()),
                       message.size(), nullptr, 0);
}

}  // namespace

bool SodiumReady() {
    // A function-local static is initialised once even when several threads call at the same time.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string KeyIdText(const unsigned char id[kKeyIdBytes]) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(LoadLe64(id)));
    return text;
}

void GenerateKeyPair(PublicKey *publicKey, SecretKey *secretKey) {
    SodiumReady();
    crypto_sign_keypair(publicKey->key, secretKey->key);
    // The key id is random rather than derived from the key, and the secret key gets the same id
    // so signatures name the matching public key.
    randombytes_buf(publicKey->id, kKeyIdBytes);
    std::memcpy(secretKey->id, publicKey->id, kKeyIdBytes);
}

std::string PublicKeyFile(const PublicKey &key) {
    unsigned char bytes[kPublicFileBytes];
    std::memcpy(bytes, kEd, 2);
    std::memcpy(bytes + 2, key.id, kKeyIdBytes);
    std::memcpy(bytes + 2 + kKeyIdBytes, key.key, sizeof key.key);
    // The comment line carries the id as KeyIdText shows it; the binary block carries it raw.
    return std::string(kUntrusted) + "minisign public key " + KeyIdText(key.id) + "\n" + Base64(bytes, sizeof bytes) +
           "\n";
}

bool ParsePublicKeyFile(std::string_view text, PublicKey *key, std::string *why) {
    unsigned char bytes[kPublicFileBytes];
    if (!CommentAndBytes(text, "minisign public key", bytes, sizeof bytes, why)) return false;
    // The id and key are taken only after the algorithm tag is confirmed.
    if (std::memcmp(bytes, kEd, 2) != 0) {
        *why = "not an Ed25519 public key";
        return false;
    }
    std::memcpy(key->id, bytes + 2, kKeyIdBytes);
    std::memcpy(key->key, bytes + 2 + kKeyIdBytes, sizeof key->key);
    return true;
}

bool SecretKeyFile(const SecretKey &key, const std::string &password, std::string *text, std::string *why) {
    SodiumReady();
    Secret bytes(kSecretFileBytes);
    unsigned char *at = bytes.data();
    std::memcpy(at, kEd, 2);
    // Without a password the derivation slot is zero and the salt and limits stay zero from
    // Secret's construction.
    std::memcpy(at + 2, password.empty() ? kNoKdf : kScrypt, 2);
    std::memcpy(at + 4, kBlake2b, 2);
    unsigned char *salt = at + 6;
    unsigned char *limits = salt + crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
    unsigned char *part = limits + 16;
    if (!password.empty()) {
        randombytes_buf(salt, crypto_pwhash_scryptsalsa208sha256_SALTBYTES);
        StoreLe64(limits, kOpsLimit);
        StoreLe64(limits + 8, kMemLimit);
    }
    std::memcpy(part, key.id, kKeyIdBytes);
    std::memcpy(part + kKeyIdBytes, key.key, sizeof key.key);
    // The checksum is written into the secret part before encryption, so it is encrypted with the
    // id and key.
    SecretChecksum(key.id, key.key, part + kKeyIdBytes + sizeof key.key);
    // Encryption uses the limits just stored, so the file states the cost needed to decrypt it.
    if (!password.empty() && !Crypt(part, password, salt, kOpsLimit, kMemLimit, why)) return false;
    *text = std::string(kUntrusted) + (password.empty() ? "minisign secret key" : "minisign encrypted secret key") +
            "\n" + Base64(bytes.data(), bytes.size()) + "\n";
    return true;
}

bool SecretKeyEncrypted(std::string_view text, bool *encrypted, std::string *why) {
    Secret bytes(kSecretFileBytes);
    if (!CommentAndBytes(text, "minisign secret key", bytes.data(), bytes.size(), why)) return false;
    *encrypted = std::memcmp(bytes.data() + 2, kNoKdf, 2) != 0;
    return true;
}

bool ParseSecretKeyFile(std::string_view text, const std::string &password, SecretKey *key, std::string *why) {
    SodiumReady();
    Secret bytes(kSecretFileBytes);
    if (!CommentAndBytes(text, "minisign secret key", bytes.data(), bytes.size(), why)) return false;
    unsigned char *at = bytes.data();
    // A zero slot means no password; any other value must be "Sc", which the following check
    // enforces.
    const bool encrypted = std::memcmp(at + 2, kNoKdf, 2) != 0;
    if (std::memcmp(at, kEd, 2) != 0 || std::memcmp(at + 4, kBlake2b, 2) != 0 ||
        (encrypted && std::memcmp(at + 2, kScrypt, 2) != 0)) {
        *why = "not an Ed25519 secret key of minisign's format";
        return false;
    }
    unsigned char *salt = at + 6;
    unsigned char *limits = salt + crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
    unsigned char *part = limits + 16;
    // The cost limits come from the file itself, so a key written with other limits still
    // decrypts.
    if (encrypted && !Crypt(part, password, salt, LoadLe64(limits), LoadLe64(limits + 8), why)) return false;
    unsigned char checksum[crypto_generichash_BYTES];
    SecretChecksum(part, part + kKeyIdBytes, checksum);
    // A wrong password decrypts to bytes whose checksum does not match, which is why the message
    // blames the password when the key is encrypted; sodium_memcmp compares in constant time.
    if (sodium_memcmp(checksum, part + kKeyIdBytes + crypto_sign_SECRETKEYBYTES, sizeof checksum) != 0) {
        *why = encrypted ? "wrong password for the secret key" : "the secret key is damaged (its checksum differs)";
        return false;
    }
    std::memcpy(key->id, part, kKeyIdBytes);
    std::memcpy(key->key, part + kKeyIdBytes, sizeof key->key);
    return true;
}

std::string SignatureFile(const SecretKey &key, std::string_view message, const std::string &trustedComment,
                          const std::string &untrustedComment) {
    SodiumReady();
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // The message is signed through its 64-byte BLAKE2b-512, tagged "ED", rather than signed
    // whole.
    Blake2b512(message, hash);
    unsigned char bytes[kSignatureBytes];
    std::memcpy(bytes, kPrehashed, 2);
    std::memcpy(bytes + 2, key.id, kKeyIdBytes);
    unsigned char *signature = bytes + 2 + kKeyIdBytes;
    crypto_sign_detached(signature, nullptr, hash, sizeof hash, key.key);
    // The trusted comment is signed together with the signature.
    std::string signedComment(reinterpret_cast<const char *>(signature), crypto_sign_BYTES);
    signedComment += trustedComment;
    unsigned char commentSignature[crypto_sign_BYTES];
    crypto_sign_detached(commentSignature, nullptr, reinterpret_cast<const unsigned char *>(signedComment.data()),
                         signedComment.size(), key.key);
    return std::string(kUntrusted) + untrustedComment + "\n" + Base64(bytes, sizeof bytes) + "\n" + kTrusted +
           trustedComment + "\n" + Base64(commentSignature, sizeof commentSignature) + "\n";
}

bool ParseSignatureFile(std::string_view text, Signature *signature, std::string *why) {
    std::vector<std::string_view> lines = Lines(text);
    unsigned char bytes[kSignatureBytes];
    // CommentAndBytes splits the text again on its own; the lines kept here serve the third and
    // fourth lines.
    if (!CommentAndBytes(text, "minisign signature", bytes, sizeof bytes, why)) return false;
    // Both tags are accepted: "ED" for a signature of the hash, "Ed" for a signature of the
    // message itself.
    if (std::memcmp(bytes, kPrehashed, 2) != 0 && std::memcmp(bytes, kEd, 2) != 0) {
        *why = "not an Ed25519 signature";
        return false;
    }
    // The trusted comment line is bounded in length, and its signature must decode to exactly 64
    // bytes.
    if (lines.size() < 4 || lines[2].substr(0, sizeof kTrusted - 1) != kTrusted ||
        lines[2].size() > kCommentMax + sizeof kTrusted || !FromBase64(lines[3], signature->commentSignature, crypto_sign_BYTES)) {
        *why = "no minisign signature (its third line is \"trusted comment: \", its fourth that comment's signature)";
        return false;
    }
    signature->prehashed = std::memcmp(bytes, kPrehashed, 2) == 0;
    std::memcpy(signature->id, bytes + 2, kKeyIdBytes);
    std::memcpy(signature->signature, bytes + 2 + kKeyIdBytes, crypto_sign_BYTES);
    // Only the text after "trusted comment: " is kept, the same bytes SignatureFile appended when
    // signing.
    signature->trustedComment = std::string(lines[2].substr(sizeof kTrusted - 1));
    return true;
}

Check Verify(const PublicKey &key, const Signature &signature, std::string_view message) {
    SodiumReady();
    // A differing id ends the check before any signature work, so a signature from another key is
    // reported as kOtherKey rather than as damaged.
    if (std::memcmp(key.id, signature.id, kKeyIdBytes) != 0) return Check::kOtherKey;
    unsigned char hash[crypto_generichash_BYTES_MAX];
    std::string_view checked = message;
    // The prehashed flag decides whether the 64-byte hash or the raw message is what the signature
    // is checked against.
    if (signature.prehashed) {
        Blake2b512(message, hash);
        checked = std::string_view(reinterpret_cast<const char *>(hash), sizeof hash);
    }
    if (crypto_sign_verify_detached(signature.signature, reinterpret_cast<const unsigned char *>(checked.data()),
                                    checked.size(), key.key) != 0)
        return Check::kBadSignature;
    // The comment is checked only after the main signature holds, rebuilding the same
    // signature-plus-comment bytes that were signed.
    std::string signedComment(reinterpret_cast<const char *>(signature.signature), crypto_sign_BYTES);
    signedComment += signature.trustedComment;
    if (crypto_sign_verify_detached(signature.commentSignature, reinterpret_cast<const unsigned char *>(signedComment.data()),
                                    signedComment.size(), key.key) != 0)
        return Check::kBadTrustedComment;
    return Check::kOk;
}

}  // namespace updpatch::minisign
