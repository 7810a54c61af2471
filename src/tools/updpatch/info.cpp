/*
 * Prints what a patch folder holds, as text or JSON, without checking any sum or the signature.
 * InfoCommand reads VERSION and then the checksum list, each bounded by ReadRegularFile, and stops
 * with kExitBadInput at the first that cannot be read or parsed; the signature file is read last,
 * and its problems only appear in the output. Both printers take the same parsed VERSION keys,
 * Listing and SignatureInfo.
 */
#include "info.h"

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "exit_status.h"
#include "files.h"
#include "json_out.h"
#include "list_line.h"
#include "manifest.h"
#include "minisign.h"
#include "platform/boot/checksum_list.h"
#include "printable.h"
#include "version_keys.h"

namespace updpatch {
namespace {

// The parsed list: file lines in list order, and the trailer when one ends the list.
struct Listing {
    std::vector<checksum_list::FileLine> files;
    std::optional<checksum_list::Trailer> trailer;
};

// The file lines and the trailer of a list, read as the verifier reads them (a CR LF line end is
// a line end, nothing after the trailer counts). False with the first line it cannot take.
bool ReadListing(const std::string &text, Listing *listing, std::string *why) {
    std::string_view rest(text);
    // Counts list pieces from 1, for the message naming the first bad one.
    for (int number = 1; !rest.empty(); ++number) {
        size_t n = checksum_list::NextPieceLength(rest);
        std::string piece(rest.substr(0, n));
        rest.remove_prefix(n);
        // Drops only the CR of a CR LF end, so a piece ending in CR LF is parsed as if it ended in
        // LF alone.
        if (piece.size() >= 2 && piece.compare(piece.size() - 2, 2, "\r\n") == 0) piece.erase(piece.size() - 2, 1);
        checksum_list::FileLine line;
        checksum_list::Trailer trailer;
        // A trailer ends the reading: whatever follows it is never parsed.
        if (piece[0] == '#' && checksum_list::ParseTrailer(piece, &trailer)) {
            listing->trailer = trailer;
            return true;
        }
        // Any other line starting with '#' is refused as malformed, like a line ParseFileLine
        // rejects.
        if (piece[0] == '#' || !checksum_list::ParseFileLine(piece, &line)) {
            *why = "line " + std::to_string(number) + " is malformed (\"updpatch verify\" says why)";
            return false;
        }
        listing->files.push_back(line);
    }
    return true;
}

// What the patch's signature file says of itself, unchecked.
struct SignatureInfo {
    // False only when the signature file is absent.
    bool present = false;
    std::string keyId;
    std::string trustedComment;
    std::string problem;  ///< why it cannot be read
};

SignatureInfo ReadSignatureInfo(const std::string &dir) {
    SignatureInfo info;
    std::string text, why;
    const std::string path = dir + "/" + kManifestSignatureName;
    if (!tools::ReadRegularFile(path, kSignatureMax, kSignatureBound, &text, &why)) {
        // ENOENT left in errno means no signature file; any other failure, such as a file too
        // large or not regular, counts as a signature that cannot be read.
        info.present = errno != ENOENT;
        info.problem = why;
        return info;
    }
    info.present = true;
    minisign::Signature signature;
    // Parsed only: the key id and trusted comment are what the file states, and no key checks them
    // here.
    if (!minisign::ParseSignatureFile(text, &signature, &why)) {
        info.problem = path + ": " + why;
        return info;
    }
    info.keyId = minisign::KeyIdText(signature.id);
    info.trustedComment = signature.trustedComment;
    return info;
}

// A checksum field ParseNumber accepts goes out as a JSON number, any other as a string, so the
// field always appears.
json_object *NumberOrText(const char *text) {
    long number;
    if (checksum_list::ParseNumber(text, &number)) return json_object_new_int64(number);
    return JsonText(text);
}

void PrintJson(const std::string &dir, const VersionKeys &keys, const Listing &listing, const SignatureInfo &signature,
               FILE *out) {
    // root owns the whole tree: each object added to a parent is freed with it.
    UniqueJson root(json_object_new_object());
    JsonAdd(root, "folder", JsonText(dir));
    json_object *version = json_object_new_object();
    for (const auto &[key, value] : keys) json_object_object_add(version, key.c_str(), JsonText(value));
    JsonAdd(root, "version", version);
    json_object *files = json_object_new_array();
    for (const checksum_list::FileLine &f : listing.files) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "name", JsonText(f.name));
        json_object_object_add(o, "size", json_object_new_int64(f.sizeNumber));
        json_object_object_add(o, "checksum", NumberOrText(f.checksum));
        json_object_object_add(o, "positionKey", json_object_new_int64(f.positionKeyNumber));
        json_object_object_add(o, "sampleValue", json_object_new_int64(f.valueNumber));
        json_object_array_add(files, o);
    }
    JsonAdd(root, "files", files);
    // Stays nullptr without a trailer, and is handed to JsonAdd as such.
    json_object *trailer = nullptr;
    if (listing.trailer) {
        trailer = json_object_new_object();
        json_object_object_add(trailer, "sizes", json_object_new_int64(listing.trailer->sizeSum));
        json_object_object_add(trailer, "positionKeys", json_object_new_int64(listing.trailer->positionKeySum));
        json_object_object_add(trailer, "sampleValues", json_object_new_int64(listing.trailer->valueSum));
    }
    JsonAdd(root, "trailer", trailer);
    json_object *signed_ = nullptr;
    // A present signature carries either its problem or its key id and trusted comment, never
    // both.
    if (signature.present) {
        signed_ = json_object_new_object();
        if (!signature.problem.empty()) json_object_object_add(signed_, "problem", JsonText(signature.problem));
        if (!signature.keyId.empty()) json_object_object_add(signed_, "keyId", JsonText(signature.keyId));
        if (!signature.trustedComment.empty())
            json_object_object_add(signed_, "trustedComment", JsonText(signature.trustedComment));
    }
    JsonAdd(root, "signature", signed_);
    JsonPrint(root, out);
}

void PrintText(const std::string &dir, const VersionKeys &keys, const Listing &listing, const SignatureInfo &signature,
               FILE *out) {
    // Names, keys, values and comments from the folder go through Printable, so their control
    // characters are shown escaped.
    std::fprintf(out, "patch folder %s\n\nVERSION\n", tools::Printable(dir).c_str());
    for (const auto &[key, value] : keys)
        std::fprintf(out, "  %s=%s\n", tools::Printable(key).c_str(), tools::Printable(value).c_str());
    std::fprintf(out, "\nchecksum.velm: %zu file%s, %s\n", listing.files.size(), listing.files.size() == 1 ? "" : "s",
                 listing.trailer ? "with the trailer" : "no trailer");
    // A header with the same field widths as the rows below it.
    std::fprintf(out, "  %12s  %10s  %s\n", "size", "checksum", "name");
    for (const checksum_list::FileLine &f : listing.files)
        std::fprintf(out, "  %12s  %10s  %s\n", f.size, tools::Printable(f.checksum).c_str(),
                     tools::Printable(f.name).c_str());
    // Three cases as ReadSignatureInfo leaves them: no file, a file that cannot be read or parsed,
    // or a key id and trusted comment.
    if (!signature.present)
        std::fprintf(out, "\nsignature: none (no %s)\n", kManifestSignatureName);
    else if (!signature.problem.empty())
        std::fprintf(out, "\nsignature: cannot be read: %s\n", tools::Printable(signature.problem).c_str());
    else
        std::fprintf(out, "\nsignature: by key id %s (not checked here: \"updpatch verify --key\" checks it)\n"
                          "  trusted comment: %s\n",
                     signature.keyId.c_str(), tools::Printable(signature.trustedComment).c_str());
}

}  // namespace

// Returns kExitOk once printed; a VERSION or list failure prints one line on err through Printable
// and returns kExitBadInput before anything is written to out.
int InfoCommand(const std::string &dir, bool json, FILE *out, FILE *err) {
    auto fail = [&](const std::string &why) {
        std::fprintf(err, "updpatch: %s\n", tools::Printable(why).c_str());
        return tools::kExitBadInput;
    };
    std::string versionText, listText, why;
    VersionKeys keys;
    if (!tools::ReadRegularFile(dir + "/VERSION", kVersionMax, kVersionBound, &versionText, &why)) return fail(why);
    // Errors in the parsed text get the file's path prefixed; ReadRegularFile's own messages
    // already name it.
    if (!AddVersionText(versionText, &keys, &why)) return fail(dir + "/VERSION: " + why);
    Listing listing;
    if (!tools::ReadRegularFile(dir + "/checksum.velm", kListMax, kListBound, &listText, &why)) return fail(why);
    if (!ReadListing(listText, &listing, &why)) return fail(dir + "/checksum.velm: " + why);
    // Never fails the command: a bad signature file is reported in the output.
    const SignatureInfo signature = ReadSignatureInfo(dir);
    if (json) PrintJson(dir, keys, listing, signature, out);
    else PrintText(dir, keys, listing, signature, out);
    return tools::kExitOk;
}

}  // namespace updpatch
