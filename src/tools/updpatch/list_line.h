// The list lines of "checksum.velm" as the patch tool makes them, and the
// checksum tool's part of verification done in-process: the CRC-32 that the
// appliance's "cksum -o 3" prints, so that lists are made and checked on any
// machine exactly as the appliance checks them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "platform/boot/checksum_list.h"

namespace updpatch {

/// The largest list the tool reads from a patch (a list of every file of a patch is far smaller).
constexpr size_t kListMax = size_t{16} << 20;
constexpr const char *kListBound = "16 MiB";

/// The longest name a list line can carry (the verifier's field width).
constexpr size_t kNameMax = 255;

/// True when `name` can stand in a list line: not empty, at most 255 characters, no "/",
/// no blank, tab or line break. Otherwise false with the reason in *why.
bool ListNameUsable(const std::string &name, std::string *why);

/// Picks the sample position of each new line. The same seed gives the same position for
/// the same name and size, so two builds from the same inputs give the same list; the
/// appliance reads whatever position a line names.
class SamplePicker {
public:
    explicit SamplePicker(uint64_t seed) : seed_(seed) {}
    /// A position below `size` (> 0) for the file listed as `name`.
    long Position(const std::string &name, long size) const;

private:
    uint64_t seed_;
};

/// A CRC-32 already taken of a file (while it was written, or by an earlier pass), so that the
/// file need not be read again while it is the same file with the same size and time.
struct KnownSum {
    uint32_t crc;
    long size;
    dev_t device;
    ino_t inode;
    struct timespec modified;
};
/// Known sums by the path the verifier forms (folder "/" name).
using KnownSums = std::map<std::string, KnownSum>;

/// The tool stage of the verifier without the system program: writes what "cksum -o 3"
/// would print for the file into *output (the stand-in texts for FIFOs, devices and links).
/// A regular file found in `known` (same file, size and time) is not read again; one that is
/// read is added to `known`.
checksum_list::ToolStage InProcessToolStage(std::string *output, KnownSums *known = nullptr);

/// The sum to keep for the file of status `st`.
KnownSum SumOf(uint32_t crc, const struct stat &st);

/// The list line of the regular file `dir`/`name` whose CRC-32 and size are given: the sample
/// is taken at the picker's position. False with a message in *why (also when the size differs).
bool ListLineOf(const std::string &dir, const std::string &name, uint32_t crc, long size,
                const SamplePicker &picker, std::string *line, std::string *why);

/// The list line of the regular file `dir`/`name`: checksum, size, name, position key of the
/// sample and its value, ending in a newline. `name` must be usable (ListNameUsable).
bool MakeListLine(const std::string &dir, const std::string &name, const SamplePicker &picker, std::string *line,
                  std::string *why);

/// The trailer "# Velmcksum SIZES KEYS VALUES" for the file lines in `lines`, with a newline.
std::string MakeTrailer(const std::string &lines);

}  // namespace updpatch
