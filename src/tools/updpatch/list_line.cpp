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
    if (name.empty()) *why = "empty file name";
    else if (name.size() > kNameMax) *why = "file name longer than 255 characters: " + name;
    else if (name.find('/') != std::string::npos) *why = "file name with a \"/\": " + name;
    else if (name.find_first_of(" \t\n\r\v\f") != std::string::npos) *why = "file name with a blank: \"" + name + "\"";
    else return true;
    return false;
}

checksum_list::ToolStage InProcessToolStage(std::string *output) {
    return {
        [output](const char *path, const struct stat &st) {
            char text[64];
            if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
                *output = "0 0\n";
            } else if (S_ISLNK(st.st_mode)) {
                FormatInto(text, "0 %ld\n", static_cast<long>(st.st_size));
                *output = text;
            } else {
                uint32_t crc = 0;
                long size = 0;
                // An unreadable file is what a failing checksum tool reports.
                if (!tools::Crc32OfFile(path, &crc, &size)) return static_cast<int>(VELM_CKSUM_ERR_TOOL);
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

bool MakeListLine(const std::string &dir, const std::string &name, std::string *line, std::string *why) {
    if (!ListNameUsable(name, why)) return false;
    const std::string path = dir + "/" + name;
    struct stat st;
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
    long position = VELM_CHECKSUM_RANDOM_POSITION, value = 0, sampledSize = 0;
    if (int rc = VELMChecksumSample(path.c_str(), &position, &value, &sampledSize)) {
        char code[16];
        FormatInto(code, "0x%04X", rc);
        *why = "cannot sample " + path + " (" + code + ")";
        return false;
    }
    if (sampledSize != size) {
        *why = "file changed while it was read: " + path;
        return false;
    }
    char text[512];
    FormatInto(text, "%" PRIu32 " %ld %s %ld %ld\n", crc, size, name.c_str(), size + position, value);
    *line = text;
    return true;
}

std::string MakeTrailer(const std::string &lines) {
    long sizes = 0, keys = 0, values = 0;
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
    FormatInto(text, "# Velmcksum %ld %ld %ld\n", sizes, keys, values);
    return text;
}

}  // namespace updpatch
