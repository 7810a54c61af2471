#include "verify.h"

#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "platform/boot/checksum.h"
#include "platform/boot/checksum_list.h"
#include "files.h"
#include "platform/core/format.h"
#include "list_line.h"

namespace updpatch {
namespace {

constexpr size_t kFileWidths[5] = {15, 15, 255, 15, 15};
constexpr const char *kFieldNames[5] = {"checksum", "size", "name", "position key", "sample value"};

// One field that differs: what the list says against what the file gives.
struct FieldDiff {
    std::string field;
    std::string expected;
    std::string found;
};

std::string Code(int rc) {
    char text[16];
    FormatInto(text, "0x%04X", rc);
    return text;
}

// Meaning of a result code of the checksum module.
const char *CodeMeaning(int rc) {
    switch (rc) {
        case VELM_CKSUM_ERR_OPEN: return "the list or a listed file cannot be opened";
        case VELM_CKSUM_ERR_READ: return "fewer bytes than needed for the sample";
        case VELM_CKSUM_ERR_COPY: return "the checksum tool's output was cut short";
        case VELM_CKSUM_ERR_SEEK: return "the sample position cannot be reached";
        case VELM_CKSUM_ERR_STAT: return "a listed file's status cannot be read";
        case VELM_CKSUM_ERR_NO_DIR: return "no folder given";
        case VELM_CKSUM_ERR_POSITION: return "a position key is smaller than its file's size";
        case VELM_CKSUM_ERR_MISMATCH: return "the list is malformed or does not match";
        case VELM_CKSUM_ERR_TOOL: return "the checksum of a file cannot be taken";
        default: return "unknown failure";
    }
}

// Why a line that the list syntax refuses is malformed: the field it ends before, or the
// field that is not a number.
std::string MalformedReason(std::string_view piece) {
    std::string_view fields[5];
    for (size_t count = 1; count <= 5; ++count)
        if (!checksum_list::SplitFields(piece, kFileWidths, count, fields))
            return "the line ends before field " + std::to_string(count) + " (" + kFieldNames[count - 1] + ")";
    for (size_t f : {1u, 3u, 4u}) {
        long number;
        if (!checksum_list::ParseNumber(fields[f], &number))
            return "field " + std::to_string(f + 1) + " (" + kFieldNames[f] + ") is not a decimal number: \"" +
                   std::string(fields[f]) + "\"";
    }
    return "malformed line";
}

// Checks one file line against its file the way the verifier does, collecting every field
// that differs. Returns a problem that stops the comparison (empty when there is none).
std::string CheckFile(const std::string &dir, const checksum_list::FileLine &line, std::vector<FieldDiff> *diffs) {
    const std::string path = dir + "/" + line.name;
    if (path.size() > 255) return "the path is longer than the verifier takes (255 characters)";
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        diffs->push_back({kFieldNames[2], line.name, "no such file"});
        return "";
    }
    std::string toolOutput;
    checksum_list::ToolStage tool = InProcessToolStage(&toolOutput);
    if (tool.run(path.c_str(), st) != 0) return tools::ErrnoMessage("cannot read", path);
    const size_t widths[2] = {15, 15};
    std::string_view toolFields[2];
    if (!checksum_list::SplitFields(toolOutput, widths, 2, toolFields)) return "no checksum for " + path;

    if (toolFields[0] != line.checksum) diffs->push_back({kFieldNames[0], line.checksum, std::string(toolFields[0])});
    if (toolFields[1] != line.size) diffs->push_back({kFieldNames[1], line.size, std::string(toolFields[1])});
    long position = line.positionKeyNumber, value = 0, size = 0;
    int rc = VELMChecksumSample(path.c_str(), &position, &value, &size);
    if (rc == VELM_CKSUM_ERR_POSITION) {
        diffs->push_back({kFieldNames[3], "at least " + std::to_string(st.st_size) + " (the size)", line.positionKey});
    } else if ((rc == VELM_CKSUM_ERR_READ || rc == VELM_CKSUM_ERR_SEEK) && S_ISREG(st.st_mode)) {
        // The sample lies beyond the end of the file.
        diffs->push_back({kFieldNames[3], "below " + std::to_string(2 * st.st_size) + " (twice the size)", line.positionKey});
    } else if (rc != 0) {
        return "cannot sample " + path + " (" + Code(rc) + ": " + CodeMeaning(rc) + ")";
    } else if (value != line.valueNumber) {
        diffs->push_back({std::string(kFieldNames[4]) + " at position key " + line.positionKey, line.value,
                          std::to_string(value)});
    }
    return "";
}

std::string Describe(const std::vector<FieldDiff> &diffs) {
    std::string text;
    for (const FieldDiff &d : diffs) {
        if (!text.empty()) text += "; ";
        text += d.field + " differs: expected " + d.expected + ", found " + d.found;
    }
    return text;
}

// Walks the list text entry by entry and prints each one's result. The number of failures.
int Report(const std::string &dir, const std::string &text, FILE *out) {
    int failures = 0, verified = 0, lineNumber = 0;
    long sums[3] = {0, 0, 0};
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t n = checksum_list::NextPieceLength(rest);
        std::string_view piece = rest.substr(0, n);
        rest.remove_prefix(n);
        ++lineNumber;
        if (piece[0] == '\n' || piece.find('\0') != std::string_view::npos) {
            std::fprintf(out, "FAILED line %d: %s\n", lineNumber,
                         piece[0] == '\n' ? "empty line (a list has none)" : "binary data (a NUL byte)");
            return failures + 1;
        }
        if (piece[0] == '#') {
            checksum_list::Trailer trailer;
            if (!checksum_list::ParseTrailer(piece, &trailer)) {
                std::fprintf(out, "FAILED line %d: a \"#\" line that is not a \"# Velmcksum\" trailer with three numbers\n",
                             lineNumber);
                return failures + 1;
            }
            const long found[3] = {trailer.sizeSum, trailer.positionKeySum, trailer.valueSum};
            const char *what[3] = {"sum of sizes", "sum of position keys", "sum of sample values"};
            std::vector<FieldDiff> diffs;
            for (int i = 0; i < 3; ++i)
                if (found[i] != sums[i]) diffs.push_back({what[i], std::to_string(sums[i]), std::to_string(found[i])});
            if (verified == 0 && failures == 0) {
                std::fprintf(out, "FAILED trailer: no file line before it\n");
                return 1;
            }
            if (diffs.empty()) std::fprintf(out, "ok     trailer\n");
            else std::fprintf(out, "FAILED trailer: %s\n", Describe(diffs).c_str());
            return failures + (diffs.empty() ? 0 : 1);
        }
        checksum_list::FileLine line;
        if (!checksum_list::ParseFileLine(piece, &line)) {
            std::fprintf(out, "FAILED line %d: %s\n", lineNumber, MalformedReason(piece).c_str());
            return failures + 1;
        }
        sums[0] += line.sizeNumber;
        sums[1] += line.positionKeyNumber;
        sums[2] += line.valueNumber;
        std::vector<FieldDiff> diffs;
        std::string problem = CheckFile(dir, line, &diffs);
        if (!problem.empty()) {
            std::fprintf(out, "FAILED %s: %s\n", line.name, problem.c_str());
            ++failures;
        } else if (!diffs.empty()) {
            std::fprintf(out, "FAILED %s: %s\n", line.name, Describe(diffs).c_str());
            ++failures;
        } else {
            std::fprintf(out, "ok     %s\n", line.name);
            ++verified;
        }
    }
    if (verified == 0 && failures == 0) {
        std::fprintf(out, "FAILED the list has no file line\n");
        return 1;
    }
    return failures;
}

}  // namespace

int VerifyCommand(const std::string &dir, FILE *out, FILE *err) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        std::fprintf(err, "updpatch: %s\n", tools::ErrnoMessage("cannot read the folder", dir).c_str());
        return 2;
    }
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(err, "updpatch: not a folder: %s\n", dir.c_str());
        return 2;
    }
    const std::string listPath = dir + "/" + VELM_CHECKSUM_LIST;
    std::string text, why;
    if (!tools::ReadWholeFile(listPath, &text, &why)) {
        std::fprintf(err, "updpatch: %s\n", why.c_str());
        return 2;
    }
    // The verdict is the library's own verifier; the report says where and why.
    std::string toolOutput;
    int verdict = checksum_list::VerifyDirectory(dir.c_str(), InProcessToolStage(&toolOutput));
    int failures = Report(dir, text, out);
    if (verdict != 0 && failures == 0)
        std::fprintf(out, "FAILED %s: %s (%s)\n", listPath.c_str(), CodeMeaning(verdict), Code(verdict).c_str());
    if (verdict != 0 || failures != 0) {
        std::fprintf(err, "updpatch: %s does not verify\n", dir.c_str());
        return 1;
    }
    return 0;
}

}  // namespace updpatch
