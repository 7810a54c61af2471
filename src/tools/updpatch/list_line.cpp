/*
 * Makes the lines of "checksum.velm" and checks them in-process. MakeListLine checks the name and
 * the file, takes the CRC-32 and hands over to ListLineOf, which samples one byte position chosen
 * by SamplePicker and formats the line. MakeTrailer sums three fields of the parsed lines.
 * InProcessToolStage returns two callables that share *output: the first writes the tool's text
 * for a file and the second compares that text, so they must run in that order for each file.
 */
#include "list_line.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>

#include "platform/boot/checksum.h"
#include "crc32.h"
#include "files.h"
#include "platform/core/format.h"

namespace updpatch {

bool ListNameUsable(const std::string &name, std::string *why) {
    // The checks run in this order, and only the first failing one sets *why.
    if (name.empty()) *why = "empty file name";
    else if (name.size() > kNameMax) *why = "file name longer than 255 characters: " + name;
    else if (name.find('/') != std::string::npos) *why = "file name with a \"/\": " + name;
    else if (name.find_first_of(" \t\n\r\v\f") != std::string::npos) *why = "file name with a blank: \"" + name + "\"";
    else return true;
    return false;
}

long SamplePicker::Position(const std::string &name, long size) const {
    // FNV-1a of the name, mixed with the seed by splitmix64's finaliser.
    uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001b3u;
    // `h | 1` keeps the multiplier odd, so it is never zero.
    uint64_t z = seed_ + 0x9e3779b97f4a7c15u * (h | 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    // The result lies in 0..size-1; a size of 0 would divide by zero, and ListLineOf never calls
    // this for an empty file.
    return static_cast<long>(z % static_cast<uint64_t>(size));
}

KnownSum SumOf(uint32_t crc, const struct stat &st) {
    return {crc, static_cast<long>(st.st_size), st.st_dev, st.st_ino, st.st_mtim};
}

checksum_list::ToolStage InProcessToolStage(std::string *output, KnownSums *known) {
    return {
        [output, known](const char *path, const struct stat &st) {
            char text[64];
            // FIFOs and devices are never opened: they get the fixed text "0 0" with no path.
            if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
                *output = "0 0\n";
            } else if (S_ISLNK(st.st_mode)) {
                // A link gets checksum 0 and the size that `st` gives.
                FormatInto(text, "0 %ld\n", static_cast<long>(st.st_size));
                *output = text;
            } else {
                uint32_t crc = 0;
                long size = 0;
                // Without a map, the iterator is default-made; it is never dereferenced, because
                // `same` requires `known`.
                auto it = known ? known->find(path) : KnownSums::iterator();
                // A sum is reused only when size, device, inode and both parts of the modification
                // time all match.
                const bool same = known && it != known->end() && it->second.size == st.st_size &&
                                  it->second.device == st.st_dev && it->second.inode == st.st_ino &&
                                  it->second.modified.tv_sec == st.st_mtim.tv_sec &&
                                  it->second.modified.tv_nsec == st.st_mtim.tv_nsec;
                if (same) {
                    crc = it->second.crc;
                    size = it->second.size;
                } else if (!tools::Crc32OfFile(path, &crc, &size)) {
                    // An unreadable file is what a failing checksum tool reports.
                    return static_cast<int>(VELM_CKSUM_ERR_TOOL);
                } else if (known && size == st.st_size) {
                    (*known)[path] = SumOf(crc, st);
                }
                // The output is "CRC SIZE PATH\n", e.g. "123 4 dir/a\n".
                FormatInto(text, "%" PRIu32 " %ld ", crc, size);
                *output = std::string(text) + path + "\n";
            }
            return 0;
        },
        [output](const char *checksum, const char *size) {
            return checksum_list::CompareToolLine(*output, checksum, size);
        },
    };
}

bool ListLineOf(const std::string &dir, const std::string &name, uint32_t crc, long size,
                const SamplePicker &picker, std::string *line, std::string *why) {
    const std::string path = dir + "/" + name;
    // A position key of size + P asks for the sample at P; an empty file has its fixed sample.
    long position = size > 0 ? size + picker.Position(name, size) : 0, value = 0, sampledSize = 0;
    if (int rc = VELMChecksumSample(path.c_str(), &position, &value, &sampledSize)) {
        char code[16];
        FormatInto(code, "0x%04X", rc);
        *why = "cannot sample " + path + " (" + code + ")";
        return false;
    }
    // A size different from the one the CRC was taken at means the file changed between the two
    // reads.
    if (sampledSize != size) {
        *why = "file changed while it was read: " + path;
        return false;
    }
    char text[512];
    // 512 bytes holds a name of at most kNameMax characters plus five numbers.
    FormatInto(text, "%" PRIu32 " %ld %s %ld %ld\n", crc, size, name.c_str(), size + position, value);
    *line = text;
    return true;
}

bool MakeListLine(const std::string &dir, const std::string &name, const SamplePicker &picker, std::string *line,
                  std::string *why) {
    if (!ListNameUsable(name, why)) return false;
    const std::string path = dir + "/" + name;
    struct stat st;
    // lstat, so a symbolic link is refused here as not a regular file, unlike RegularSource.
    if (lstat(path.c_str(), &st) != 0) {
        *why = tools::ErrnoMessage("cannot read the status of", path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file: " + path;
        return false;
    }
    uint32_t crc = 0;
    long size = 0;
    if (!tools::Crc32OfFile(path, &crc, &size)) {
        *why = tools::ErrnoMessage("cannot read", path);
        return false;
    }
    return ListLineOf(dir, name, crc, size, picker, line, why);
}

std::string MakeTrailer(const std::string &lines) {
    long sizes = 0, keys = 0, values = 0;
    // Each piece is advanced over whether or not it parses, so comment lines, blank lines or an
    // earlier trailer add nothing to the sums.
    for (size_t at = 0; at < lines.size();) {
        size_t n = checksum_list::NextPieceLength(std::string_view(lines).substr(at));
        checksum_list::FileLine line;
        if (checksum_list::ParseFileLine(std::string_view(lines).substr(at, n), &line)) {
            sizes += line.sizeNumber;
            keys += line.positionKeyNumber;
            values += line.valueNumber;
        }
        at += n;
    }
    char text[128];
    // For example, two lines whose size fields are 10 and 20, key fields 13 and 25 and value
    // fields 7 and 9 give "# Velmcksum 30 38 16".
    FormatInto(text, "# Velmcksum %ld %ld %ld\n", sizes, keys, values);
    return text;
}

}  // namespace updpatch
