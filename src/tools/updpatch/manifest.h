// "SHA256SUMS", the manifest of a signed patch: the SHA-256 of every file of the
// patch folder, sub-folders included, in sha256sum's format ("HEX  NAME", text
// mode) and sorted by name (byte order), so that "sha256sum -c SHA256SUMS" checks
// it. The manifest and its signature ("SHA256SUMS.minisig") are not in it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace updpatch {

constexpr const char kManifestName[] = "SHA256SUMS";
constexpr const char kManifestSignatureName[] = "SHA256SUMS.minisig";
/// The largest signature file read (minisign's comments are at most 1 KiB each).
constexpr size_t kSignatureMax = size_t{16} << 10;
constexpr const char *kSignatureBound = "16 KiB";

/// SHA-256 (hex) by the name of a file relative to the patch folder.
using Sums = std::map<std::string, std::string>;

/// The names (relative, "a/b") of every file below `dir` but the manifest and its signature,
/// sorted; folders are walked, links never followed. A link, FIFO or device is refused, and so is
/// a name that sha256sum would have to escape (a line end or a backslash). False with the reason.
bool PatchFiles(const std::string &dir, std::vector<std::string> *names, std::string *why);

/// Like PatchFiles, but every entry that is no folder is named, whatever it is (what a check finds).
bool PatchEntries(const std::string &dir, std::vector<std::string> *names, std::string *why);

/// The manifest text of `sums` (sorted by name).
std::string ManifestText(const Sums &sums);

/// One line of a manifest as read.
struct ManifestLine {
    int number = 0;
    std::string name;
    std::string hex;      ///< lower case
    std::string problem;  ///< why the line cannot be taken; empty when it can
};

/// Reads a manifest: "HEX  NAME" or "HEX *NAME" lines (64 hex digits).
std::vector<ManifestLine> ParseManifest(const std::string &text);

}  // namespace updpatch
