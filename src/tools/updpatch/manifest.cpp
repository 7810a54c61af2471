/*
 * Lists the files of a patch folder and writes and reads the sha256sum-style manifest over them.
 * PatchFiles and PatchEntries both walk the folder through Walk, skip the manifest and its
 * signature at the top level, and sort the relative names. ParseManifest reads text such as
 * ManifestText writes, giving one numbered ManifestLine per line.
 */
#include "manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "files.h"

namespace updpatch {
namespace {

// Walks `dir`/`relative` (no link followed), adding the names of its entries that are no folder.
// With `regularOnly` anything but a regular file or folder is refused.
bool Walk(const std::string &dir, const std::string &relative, bool regularOnly, std::vector<std::string> *names,
          std::string *why) {
    std::vector<std::string> entries;
    if (!tools::FolderNames(relative.empty() ? dir : dir + "/" + relative, &entries, why)) return false;
    for (const std::string &name : entries) {
        // The skip holds only at the top level, so a file named SHA256SUMS in a sub-folder is
        // listed like any other.
        if (relative.empty() && (name == kManifestName || name == kManifestSignatureName)) continue;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        // lstat rather than stat judges a link as itself, so a link to a folder is never walked
        // and, under regularOnly, is refused.
        if (lstat((dir + "/" + rel).c_str(), &st) != 0) {
            *why = tools::ErrnoMessage("cannot read the status of", dir + "/" + rel);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!Walk(dir, rel, regularOnly, names, why)) return false;
            continue;
        }
        if (regularOnly && !S_ISREG(st.st_mode)) {
            *why = dir + "/" + rel + ": not a regular file (a signed patch holds files and folders only)";
            return false;
        }
        // sha256sum would escape such a name in its output, so the manifest line could not match
        // the name as written.
        if (regularOnly && rel.find_first_of("\n\r\\") != std::string::npos) {
            *why = dir + "/" + rel + ": a name with a line end or a backslash cannot stand in " + kManifestName;
            return false;
        }
        names->push_back(rel);
    }
    return true;
}

bool IsHex(const std::string &text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

bool PatchFiles(const std::string &dir, std::vector<std::string> *names, std::string *why) {
    names->clear();
    if (!Walk(dir, "", true, names, why)) return false;
    // Walk yields names in folder order; sorting gives the byte order the manifest is written in.
    std::sort(names->begin(), names->end());
    return true;
}

bool PatchEntries(const std::string &dir, std::vector<std::string> *names, std::string *why) {
    names->clear();
    if (!Walk(dir, "", false, names, why)) return false;
    std::sort(names->begin(), names->end());
    return true;
}

std::string ManifestText(const Sums &sums) {
    std::string text;
    // Hash, two spaces, name, line end; std::map already iterates in name order.
    for (const auto &[name, hex] : sums) text += hex + "  " + name + "\n";
    return text;
}

std::vector<ManifestLine> ParseManifest(const std::string &text) {
    std::vector<ManifestLine> lines;
    int number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // Stepping past the newline means a final newline adds no empty last line, while an empty
        // line inside the text still becomes a numbered line with a problem.
        at = end + 1;
        ManifestLine parsed;
        parsed.number = ++number;
        // Needs 64 hex digits, a space, a space or '*', and a name of at least one byte, hence the
        // length must exceed 66; "HEX *a" is 67 bytes with the name "a".
        if (line.size() > 66 && IsHex(line.substr(0, 64)) && line[64] == ' ' && (line[65] == ' ' || line[65] == '*')) {
            parsed.hex = line.substr(0, 64);
            std::transform(parsed.hex.begin(), parsed.hex.end(), parsed.hex.begin(),
                           [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
            parsed.name = line.substr(66);
        } else {
            parsed.problem = "not a line of SHA-256 sums (\"HEX  NAME\")";
        }
        lines.push_back(std::move(parsed));
    }
    return lines;
}

}  // namespace updpatch
