// The checksum list syntax as pure functions of the text: pieces of at most
// 511 characters, file lines with their field widths, the trailer, and the
// walk over a list with its running sums. The file checks are passed in.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace checksum_list {

/// Longest piece of a line taken as one line.
constexpr size_t kPieceMax = 511;

/// One file line: the five fields as text (cut to their widths) and fields 2, 4 and 5 as numbers.
struct FileLine {
    char checksum[16];
    char size[16];
    char name[256];
    char positionKey[16];
    char value[16];
    long sizeNumber;
    long positionKeyNumber;
    long valueNumber;
};

/// The three sums of a trailer line.
struct Trailer {
    long sizeSum;
    long positionKeySum;
    long valueSum;
};

/// Length of the next piece of text: through the first newline, at most kPieceMax characters.
size_t NextPieceLength(std::string_view text);

/// Splits a line into fields separated by spaces or tabs, each cut to its width (a longer
/// field goes on as the next one). False when the line ends before the last field begins.
bool SplitFields(std::string_view line, const size_t *widths, size_t count, std::string_view *fields);

/// A decimal number of digits only that fits a long.
bool ParseNumber(std::string_view text, long *number);

/// Parses a file line. False when malformed.
bool ParseFileLine(std::string_view line, FileLine *out);

/// Parses a trailer line ("#", blanks, "Velmcksum", three numbers). False when malformed.
bool ParseTrailer(std::string_view line, Trailer *out);

/// Compares the first line of the tool's output with the checksum and size texts. 0 or 0x3800.
int CompareToolLine(std::string_view toolLine, const char *checksum, const char *size);

/// Supplies the next piece; false at the end of the list. A read error sets *failed.
using PieceSource = std::function<bool(std::string &piece, bool *failed)>;
/// Checks one file line against its file. 0 or a result code.
using FileCheck = std::function<int(const FileLine &line)>;

/// Walks a list: every file line is checked, sums are kept, the trailer is compared.
/// 0 when at least one file line verified and nothing failed, else the first failure's code.
int Walk(const PieceSource &next, const FileCheck &check);

/// Walk over a text held in memory.
int WalkText(std::string_view text, const FileCheck &check);

}  // namespace checksum_list

struct stat;

namespace checksum_list {

/// The checksum tool's part of verifying one file line: `run` writes the tool's output for
/// the file (whose lstat is given), `compare` checks it against the line's first two fields.
struct ToolStage {
    std::function<int(const char *path, const struct stat &st)> run;
    std::function<int(const char *checksum, const char *size)> compare;
};

/// Verifies dir/checksum.velm with the given tool stage. 0 or a result code.
int VerifyDirectory(const char *dir, const ToolStage &tool);

}  // namespace checksum_list
