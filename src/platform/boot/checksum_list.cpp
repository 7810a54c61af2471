/*
 * Parses the checksum list without touching any file. Text is cut into pieces of at most kPieceMax
 * characters, and each piece is split into blank-separated fields. Walk checks each file line
 * through the caller's FileCheck and keeps overflow-checked sums of sizes, position keys and
 * values. The first piece starting with '#' ends the walk and must carry those same sums. WalkText
 * feeds Walk from memory.
 */
#include "platform/boot/checksum_list.h"

#include <algorithm>

#include "platform/boot/checksum.h"
#include "platform/core/format.h"

namespace checksum_list {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Copies a field into a fixed, zero-filled buffer (fields never exceed their buffers).
template <size_t N>
void CopyField(char (&buf)[N], std::string_view field) {
    // Zero-filling first leaves every byte after the copied text NUL, so the buffer always ends
    // terminated.
    std::fill(buf, buf + N, '\0');
    std::copy_n(field.data(), std::min(field.size(), N - 1), buf);
}

// A true result from __builtin_add_overflow means the stored sum wrapped, so false here means *sum
// is exact.
bool AddChecked(long *sum, long value) { return !__builtin_add_overflow(*sum, value, sum); }

// Widths of checksum, size, name, position key and value, each one less than its FileLine buffer.
constexpr size_t kFileWidths[5] = {15, 15, 255, 15, 15};

}  // namespace

size_t NextPieceLength(std::string_view text) {
    size_t limit = std::min(text.size(), kPieceMax);
    size_t newline = text.substr(0, limit).find('\n');
    // For "ab\ncd" the piece is "ab\n", 3 characters. With no newline in the first 511 characters
    // the piece is 511 long and the line's rest becomes the next piece.
    return newline == std::string_view::npos ? limit : newline + 1;
}

bool SplitFields(std::string_view line, const size_t *widths, size_t count, std::string_view *fields) {
    size_t i = 0;
    for (size_t f = 0; f < count; ++f) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        // Reaching the end of the text or a newline before a field starts fails the split, while
        // text after the last field is ignored.
        if (i >= line.size() || line[i] == '\n') return false;
        size_t start = i;
        while (i < line.size() && i - start < widths[f] && !IsBlank(line[i]) && line[i] != '\n') ++i;
        fields[f] = line.substr(start, i - start);
    }
    return true;
}

bool ParseNumber(std::string_view text, long *number) {
    if (text.empty()) return false;
    long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // Each digit is folded in with overflow checks, so a value past LONG_MAX fails instead of
        // wrapping, and a sign such as "-1" fails too.
        if (__builtin_mul_overflow(n, 10L, &n) || __builtin_add_overflow(n, static_cast<long>(c - '0'), &n)) return false;
    }
    *number = n;
    return true;
}

// Only the leading digits count: "42abc" gives 42, and text with no leading digit fails because
// ParseNumber rejects empty text.
bool ParseLeadingNumber(std::string_view text, long *number) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    return ParseNumber(text.substr(0, digits), number);
}

bool ParseFileLine(std::string_view line, FileLine *out) {
    std::string_view fields[5];
    if (!SplitFields(line, kFileWidths, 5, fields)) return false;
    if (!ParseNumber(fields[1], &out->sizeNumber) || !ParseNumber(fields[3], &out->positionKeyNumber) ||
        !ParseNumber(fields[4], &out->valueNumber))
        return false;
    CopyField(out->checksum, fields[0]);
    CopyField(out->size, fields[1]);
    CopyField(out->name, fields[2]);
    CopyField(out->positionKey, fields[3]);
    CopyField(out->value, fields[4]);
    return true;
}

bool ParseTrailer(std::string_view line, Trailer *out) {
    if (line.empty() || line[0] != '#') return false;
    // Widths equal to the line's length never cut a trailer field.
    const size_t widths[4] = {line.size(), line.size(), line.size(), line.size()};
    std::string_view fields[4];
    if (!SplitFields(line.substr(1), widths, 4, fields)) return false;
    // For "# Velmcksum 10 20 30x" the sums are 10, 20 and 30, because only the last field may
    // carry text after its digits.
    return fields[0] == "Velmcksum" && ParseNumber(fields[1], &out->sizeSum) &&
           ParseNumber(fields[2], &out->positionKeySum) && ParseLeadingNumber(fields[3], &out->valueSum);
}

int CompareToolLine(std::string_view toolLine, const char *checksum, const char *size) {
    const size_t widths[2] = {15, 15};
    std::string_view fields[2];
    if (!checksum || !size || !SplitFields(toolLine, widths, 2, fields)) return VELM_CKSUM_ERR_MISMATCH;
    return fields[0] == checksum && fields[1] == size ? 0 : VELM_CKSUM_ERR_MISMATCH;
}

int Walk(const PieceSource &next, const FileCheck &check) {
    long sizeSum = 0, positionKeySum = 0, valueSum = 0;
    int verified = 0;
    std::string piece;
    bool failed = false;
    while (next(piece, &failed)) {
        // A line written with CR LF ends like one written with LF alone.
        if (piece.size() >= 2 && piece.compare(piece.size() - 2, 2, "\r\n") == 0) piece.erase(piece.size() - 2, 1);
        // Empty lines and binary text (a NUL anywhere) are malformed.
        if (piece.empty() || piece[0] == '\n' || piece.find('\0') != std::string::npos) return VELM_CKSUM_ERR_MISMATCH;
        // A '#' piece ends the walk: it fails unless a file line verified before it, and no piece
        // after it is read.
        if (piece[0] == '#') {
            Trailer trailer;
            bool match = verified > 0 && ParseTrailer(piece, &trailer) && trailer.sizeSum == sizeSum &&
                         trailer.positionKeySum == positionKeySum && trailer.valueSum == valueSum;
            return match ? 0 : VELM_CKSUM_ERR_MISMATCH;
        }
        FileLine line;
        if (!ParseFileLine(piece, &line)) return VELM_CKSUM_ERR_MISMATCH;
        // The file check runs before the line's numbers join the sums, so a failing file stops the
        // walk with that check's own code.
        if (int rc = check(line)) return rc;
        if (!AddChecked(&sizeSum, line.sizeNumber) || !AddChecked(&positionKeySum, line.positionKeyNumber) ||
            !AddChecked(&valueSum, line.valueNumber))
            return VELM_CKSUM_ERR_MISMATCH;
        ++verified;
    }
    // A read error fails the walk even after lines verified, while a list that ends without a
    // trailer succeeds once any line verified.
    if (failed) return VELM_CKSUM_ERR_MISMATCH;
    return verified > 0 ? 0 : VELM_CKSUM_ERR_MISMATCH;
}

int WalkText(std::string_view text, const FileCheck &check) {
    size_t pos = 0;
    return Walk(
        [&](std::string &piece, bool *) {
            if (pos >= text.size()) return false;
            size_t n = NextPieceLength(text.substr(pos));
            piece.assign(text.substr(pos, n));
            pos += n;
            return true;
        },
        check);
}

}  // namespace checksum_list
