// Writing and reading newc cpio archives.
#include "newc.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace vm {
namespace {

// newc pads the header plus name, and separately the file data, with NULs up to a multiple of 4
// bytes.
void Pad4(std::string &bytes) {
    while (bytes.size() % 4 != 0) bytes.push_back('\0');
}

// Each header field is 8 ASCII hex digits; strtoul stops at the first non-hex character, so a
// malformed field reads as a smaller number or 0.
unsigned long Field(const std::string &data, size_t at) {
    return std::strtoul(data.substr(at, 8).c_str(), nullptr, 16);
}

}  // namespace

void NewcWriter::Entry(const std::string &name, mode_t mode, const std::string &data) {
    // The 6-character magic plus 13 fields of 8 digits is 110 characters; the extra byte is
    // snprintf's terminating NUL, which is not appended.
    char header[111];
    // magic, ino, mode, uid, gid, nlink, mtime, size, dev major/minor, rdev major/minor, name size, check
    std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", inode_++,
                  static_cast<unsigned>(mode), 0u, 0u, S_ISDIR(mode) ? 2u : 1u, 0u, data.size(), 0u, 0u, 0u, 0u,
                  name.size() + 1, 0u);
    bytes_.append(header, 110);
    bytes_ += name;
    bytes_.push_back('\0');
    Pad4(bytes_);
    bytes_ += data;
    Pad4(bytes_);
}

void NewcWriter::Directory(const std::string &path) {
    // The map keeps a directory from being written twice; recursing first emits parents before
    // children ("a/b" adds "a", then "a/b").
    if (path.empty() || directories_.count(path)) return;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) Directory(path.substr(0, slash));
    directories_[path] = true;
    Entry(path, S_IFDIR | 0755, "");
}

void NewcWriter::File(const std::string &path, const std::string &content, mode_t mode) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) Directory(path.substr(0, slash));
    // Only permission bits are taken from the caller, so the entry is always a regular file.
    Entry(path, S_IFREG | (mode & 07777), content);
}

std::string NewcWriter::Finish() {
    Entry("TRAILER!!!", 0, "");
    return std::move(bytes_);
}

std::optional<std::map<std::string, std::string>> ReadNewc(const std::string &data) {
    std::map<std::string, std::string> files;
    size_t at = 0;
    while (true) {
        if (at + 110 > data.size() || data.compare(at, 6, "070701") != 0) return std::nullopt;
        unsigned long mode = Field(data, at + 14);
        unsigned long size = Field(data, at + 54);
        unsigned long nameSize = Field(data, at + 94);
        // The name size counts the NUL, so zero would underflow the substr length below.
        if (nameSize == 0 || at + 110 + nameSize > data.size()) return std::nullopt;
        std::string name = data.substr(at + 110, nameSize - 1);
        // Round up to 4: a name size of 6 at offset 0 gives 116 + 3 = 119, masked to 116.
        at = (at + 110 + nameSize + 3) & ~size_t{3};
        if (name == "TRAILER!!!") return files;
        if (at + size > data.size()) return std::nullopt;
        if (name.rfind("./", 0) == 0) name.erase(0, 2);
        // Directories and other types are skipped, but their data is still stepped over.
        if (S_ISREG(mode)) files[name] = data.substr(at, size);
        at = (at + size + 3) & ~size_t{3};
    }
}

}  // namespace vm
