// The list lines of "checksum.velm" as the patch tool makes them, and the
// checksum tool's part of verification done in-process: the CRC-32 that the
// appliance's "cksum -o 3" prints, so that lists are made and checked on any
// machine exactly as the appliance checks them.
#pragma once

#include <string>

#include "platform/boot/checksum_list.h"

namespace updpatch {

/// The longest name a list line can carry (the verifier's field width).
constexpr size_t kNameMax = 255;

/// True when `name` can stand in a list line: not empty, at most 255 characters, no "/",
/// no blank, tab or line break. Otherwise false with the reason in *why.
bool ListNameUsable(const std::string &name, std::string *why);

/// The tool stage of the verifier without the system program: writes what "cksum -o 3"
/// would print for the file into *output (the stand-in texts for FIFOs, devices and links).
checksum_list::ToolStage InProcessToolStage(std::string *output);

/// The list line of the regular file `dir`/`name`: checksum, size, name, position key of a
/// random sample and its value, ending in a newline. False with a message in *why.
bool MakeListLine(const std::string &dir, const std::string &name, std::string *line, std::string *why);

/// The trailer "# Velmcksum SIZES KEYS VALUES" for the file lines in `lines`, with a newline.
std::string MakeTrailer(const std::string &lines);

}  // namespace updpatch
