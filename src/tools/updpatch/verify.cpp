/*
 * Checks a folder against its checksum list and reports on each line of the list. VerifyCommand
 * first checks the signature when a public key is given. It then runs the library's verifier
 * through a tool stage that refuses paths leading out of the folder, sharing a KnownSums with the
 * later walk. CheckEntries walks the list again line by line: CheckFile compares each file line
 * field by field, CheckTrailer compares the trailer against running totals, and the walk stops
 * where the verifier would. FindUnlisted then names the top-level entries the list leaves out. The
 * verdict, the Report and the signature result decide the exit status, which is printed as text
 * lines or as one JSON object.
 */
#include "verify.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "exit_status.h"
#include "files.h"
#include "inputs.h"
#include "json_out.h"
#include "list_line.h"
#include "manifest.h"
#include "platform/boot/checksum.h"
#include "platform/boot/checksum_list.h"
#include "platform/core/format.h"
#include "platform/core/unique.h"
#include "printable.h"
#include "verify_signature.h"

namespace updpatch {
namespace {

constexpr const char *kListName = VELM_CHECKSUM_LIST;
// Maximum widths of the five fields of a file line, in the order of kFieldNames; MalformedReason
// splits with them to find the first field that is missing.
constexpr size_t kFileWidths[5] = {15, 15, 255, 15, 15};
constexpr const char *kFieldNames[5] = {"checksum", "size", "name", "position key", "sample value"};

// One field that differs: what the list says against what the file gives.
struct FieldDiff {
    std::string field;
    std::string expected;
    std::string found;
};

// The result of one list line.
struct Entry {
    // Number of the line in the list, counted from 1.
    int line = 0;
    // Set for every "#" line; CheckEntries ends the walk after such an entry.
    bool trailer = false;
    std::string name;                // the name field of a file line
    std::string result = "ok";       // "ok", "failed" or "missing"
    std::vector<FieldDiff> diffs;
    std::string problem;             // what stops the comparison, or why the line is malformed
};

struct Report {
    // One entry per line walked, in list order, up to and including the line that ends the walk.
    std::vector<Entry> entries;
    std::string listProblem;         // a fault of the list as a whole
    std::vector<std::string> unlisted;  // names in the folder the list leaves out ("NAME/" for folders)
    std::vector<std::string> known;     // the signed manifest and its signature, when present
    // Count of entries that did not pass, plus one when the list holds no file line at all.
    int failures = 0;
};

// At least four hex digits: 3 gives "0x0003".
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

// A carriage return that the verifier does not take as part of a line end.
std::string CarriageReturnHint(std::string_view piece) {
    // A trailing LF is dropped first, so only a CR left inside the line counts; a piece of just
    // "\n" becomes empty and gets no hint. back() is reached only once a CR has been found, so the
    // piece is not empty there.
    if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
    if (piece.find('\r') == std::string_view::npos) return "";
    if (piece.back() == '\r')
        return " (a carriage return ends the line without a line feed: lines end with LF or CR LF)";
    return " (a carriage return inside the line: lines end with LF or CR LF, never with CR alone)";
}

// Why a line that the list syntax refuses is malformed: the field it ends before, or the
// field that is not a number.
std::string MalformedReason(std::string_view piece) {
    std::string_view fields[5];
    // Splits with one, two and so on up to five fields. The first count that does not split names
    // the field the line ends before.
    for (size_t count = 1; count <= 5; ++count)
        if (!checksum_list::SplitFields(piece, kFileWidths, count, fields))
            return "the line ends before field " + std::to_string(count) + " (" + kFieldNames[count - 1] + ")" +
                   CarriageReturnHint(piece);
    // Indexes 1, 3 and 4 are the size, the position key and the sample value. The message counts
    // from 1, so a bad size is reported as field 2.
    for (size_t f : {1u, 3u, 4u}) {
        long number;
        if (!checksum_list::ParseNumber(fields[f], &number))
            return "field " + std::to_string(f + 1) + " (" + kFieldNames[f] + ") is not a decimal number: \"" +
                   std::string(fields[f]) + "\"" + CarriageReturnHint(piece);
    }
    // The fields split and the numbers parse, yet ParseFileLine refused the line, so no more
    // precise reason is given.
    return "malformed line";
}

// True when `name`, taken relative to `dir`, leads out of it: by ".." or through a folder
// that is a link to somewhere else.
bool LeavesFolder(const std::string &dir, const std::string &name) {
    // First a walk over the text alone: each named part goes one level down, ".." goes one up, and
    // "" and "." stay. Falling below zero means leaving: "a/../../b" reaches -1 at the second
    // "..".
    int depth = 0;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string_view part = std::string_view(name).substr(start, end - start);
        if (part == "..") {
            if (--depth < 0) return true;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    // A name without a slash has no folder part that could be a link.
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) return false;
    char folder[PATH_MAX], parent[PATH_MAX];
    // When either path cannot be resolved, for example because the folder part does not exist, the
    // name is taken as staying inside.
    if (!realpath(dir.c_str(), folder) || !realpath((dir + "/" + name.substr(0, slash)).c_str(), parent)) return false;
    const std::string root = folder, inner = parent;
    // Inside means the resolved folder part equals the resolved folder or starts with it plus "/".
    // So "/p" does not admit "/pq", and a root of "/" is its own prefix.
    return inner != root && inner.rfind(root == "/" ? root : root + "/", 0) != 0;
}

// The tool stage limited to the files inside `dir`: a path that leaves it fails before the file is
// opened (the verifier samples a file only after its tool stage).
checksum_list::ToolStage InsideOnly(const std::string &dir, checksum_list::ToolStage tool) {
    // dir is captured by copy because the returned stage outlives this call. std::min keeps substr
    // in range when the path is shorter than dir plus "/".
    auto run = [dir, inner = std::move(tool.run)](const char *path, const struct stat &st) {
        const std::string_view name = std::string_view(path).substr(std::min(dir.size() + 1, std::strlen(path)));
        // Returns the open error without calling the wrapped stage, so a file reached through ".."
        // or a linked folder is never read.
        if (LeavesFolder(dir, std::string(name))) return static_cast<int>(VELM_CKSUM_ERR_OPEN);
        return inner(path, st);
    };
    return {run, std::move(tool.compare)};
}

// Checks one file line against its file the way the verifier does, filling in the entry.
void CheckFile(const std::string &dir, const checksum_list::FileLine &line, KnownSums *known, Entry *entry) {
    const std::string path = dir + "/" + line.name;
    // The length counts the whole joined path, not just the name.
    if (path.size() > 255) {
        entry->problem = "the path is longer than the verifier takes (255 characters)";
        return;
    }
    if (LeavesFolder(dir, line.name)) {
        entry->problem = "the path leaves the folder";
        return;
    }
    struct stat st;
    // lstat, so a link is examined as the link itself. Only ENOENT makes the file missing; any
    // other error becomes a problem.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) entry->result = "missing";
        else entry->problem = tools::ErrnoMessage("cannot read the status of", path);
        return;
    }
    std::string toolOutput;
    // A fresh stage over the shared known sums, so a file the library's verifier already hashed is
    // not read again.
    checksum_list::ToolStage tool = InProcessToolStage(&toolOutput, known);
    if (tool.run(path.c_str(), st) != 0) {
        entry->problem = tools::ErrnoMessage("cannot read", path);
        return;
    }
    const size_t widths[2] = {15, 15};
    std::string_view toolFields[2];
    // The tool output must hold the checksum and the size as two fields of up to 15 characters
    // each.
    if (!checksum_list::SplitFields(toolOutput, widths, 2, toolFields)) {
        entry->problem = "no checksum for " + path;
        return;
    }
    // Compared as text, so the list must give each field exactly as the tool writes it.
    if (toolFields[0] != line.checksum) entry->diffs.push_back({kFieldNames[0], line.checksum, std::string(toolFields[0])});
    if (toolFields[1] != line.size) entry->diffs.push_back({kFieldNames[1], line.size, std::string(toolFields[1])});
    // position goes in by pointer and may be rewritten by the sample call; only the return code
    // and value are used afterwards.
    long position = line.positionKeyNumber, value = 0, size = 0;
    int rc = VELMChecksumSample(path.c_str(), &position, &value, &size);
    // A position key below the file size is reported as a difference rather than a problem. For a
    // 100-byte file the expected side reads "at least 100 (the size)".
    if (rc == VELM_CKSUM_ERR_POSITION) {
        entry->diffs.push_back({kFieldNames[3], "at least " + std::to_string(st.st_size) + " (the size)", line.positionKey});
    } else if ((rc == VELM_CKSUM_ERR_READ || rc == VELM_CKSUM_ERR_SEEK) && S_ISREG(st.st_mode)) {
        // The sample lies beyond the end of the file.
        entry->diffs.push_back(
            {kFieldNames[3], "below " + std::to_string(2 * st.st_size) + " (twice the size)", line.positionKey});
    } else if (rc != 0) {
        // Any other nonzero code stops the comparison; the code and its meaning go into the
        // problem text.
        entry->problem = "cannot sample " + path + " (" + Code(rc) + ": " + CodeMeaning(rc) + ")";
    } else if (value != line.valueNumber) {
        entry->diffs.push_back(
            {std::string(kFieldNames[4]) + " at position key " + line.positionKey, line.value, std::to_string(value)});
    }
}

// Checks the trailer against the sums of the file lines before it. False when it ends the walk.
void CheckTrailer(std::string_view piece, const long sums[3], int verified, Entry *entry) {
    // The outcome lives only in the entry. CheckEntries ends the walk after any trailer, whether
    // it passed or not.
    entry->trailer = true;
    checksum_list::Trailer trailer;
    if (!checksum_list::ParseTrailer(piece, &trailer)) {
        entry->problem = "a \"#\" line that is not a \"# Velmcksum\" trailer with three numbers";
        return;
    }
    // verified counts only file lines that passed, so a trailer after file lines that all failed
    // also reports that no file line came before it.
    if (verified == 0) {
        entry->problem = "no file line before it";
        return;
    }
    // sums totals every parsed file line before the trailer, passed or failed, and is the expected
    // side of each difference.
    const long found[3] = {trailer.sizeSum, trailer.positionKeySum, trailer.valueSum};
    const char *what[3] = {"sum of sizes", "sum of position keys", "sum of sample values"};
    for (int i = 0; i < 3; ++i)
        if (found[i] != sums[i]) entry->diffs.push_back({what[i], std::to_string(sums[i]), std::to_string(found[i])});
}

// Walks the list text entry by entry, as the verifier does (a CR LF line end is a line end),
// and records each one's result.
void CheckEntries(const std::string &dir, const std::string &text, KnownSums *known, Report *report) {
    int verified = 0, lineNumber = 0;
    // Running totals of size, position key and sample value over the parsed file lines, for the
    // trailer to be checked against.
    long sums[3] = {0, 0, 0};
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t n = checksum_list::NextPieceLength(rest);
        std::string piece(rest.substr(0, n));
        rest.remove_prefix(n);
        ++lineNumber;
        // A CR LF end is cut to LF, so later code sees one kind of line end. A lone CR stays, and
        // MalformedReason can point at it.
        if (piece.size() >= 2 && piece.compare(piece.size() - 2, 2, "\r\n") == 0) piece.erase(piece.size() - 2, 1);
        Entry entry;
        entry.line = lineNumber;
        // Empty lines and NUL bytes are problems that carry no name, so they end the walk below.
        if (piece[0] == '\n' || piece.find('\0') != std::string::npos) {
            entry.problem = piece[0] == '\n' ? "empty line (a list has none)" : "binary data (a NUL byte)";
        } else if (piece[0] == '#') {
            CheckTrailer(piece, sums, verified, &entry);
        } else {
            checksum_list::FileLine line;
            // The sums are added before the file is checked, so a failing file still counts toward
            // the trailer's expected totals.
            if (checksum_list::ParseFileLine(piece, &line)) {
                entry.name = line.name;
                sums[0] += line.sizeNumber;
                sums[1] += line.positionKeyNumber;
                sums[2] += line.valueNumber;
                CheckFile(dir, line, known, &entry);
            } else {
                entry.problem = MalformedReason(piece);
            }
        }
        // An entry passes only with result ok, no problem and no differences. A missing file keeps
        // "missing"; anything else that fails becomes "failed".
        const bool ok = entry.result == "ok" && entry.problem.empty() && entry.diffs.empty();
        if (!ok && entry.result == "ok") entry.result = "failed";
        if (ok && !entry.trailer) ++verified;
        if (!ok) ++report->failures;
        // A file line that parsed but failed has a name and lets the walk go on. A malformed,
        // empty or binary line, or any trailer, stops it.
        const bool stops = entry.trailer || (!ok && entry.name.empty());
        report->entries.push_back(std::move(entry));
        // The verifier reads nothing after a trailer or a line it cannot parse.
        if (stops) return;
    }
    // Reached only when the text ran out without a stopping line. A list with no passing file line
    // and no other failure, such as an empty list, still fails here.
    if (verified == 0 && report->failures == 0) {
        report->listProblem = "the list has no file line";
        ++report->failures;
    }
}

// The list's names as paths inside the folder: "./a" and "a//b" name "a" and "a/b".
std::set<std::string> ListedPaths(const Report &report) {
    std::set<std::string> paths;
    for (const Entry &e : report.entries) {
        if (e.name.empty()) continue;
        std::string path;
        size_t start = 0;
        while (start <= e.name.size()) {
            size_t end = e.name.find('/', start);
            if (end == std::string::npos) end = e.name.size();
            std::string part = e.name.substr(start, end - start);
            // Empty parts and "." are dropped, while ".." is kept as it stands.
            if (!part.empty() && part != ".") path += (path.empty() ? "" : "/") + part;
            start = end + 1;
        }
        paths.insert(path);
    }
    return paths;
}

// The names at the top of the folder that the list does not name. The list itself, the folders
// that the updater reads unlisted and a file system's "lost+found" are no omission.
bool FindUnlisted(const std::string &dir, Report *report, std::string *why) {
    const std::set<std::string> listed = ListedPaths(*report);
    std::vector<std::string> names;
    if (!tools::FolderNames(dir, &names, why)) return false;
    std::vector<std::string> unlisted;
    for (const std::string &name : names) {
        // The list, and the signed manifest with its signature, are the patch's own.
        if (name == kManifestName || name == kManifestSignatureName) report->known.push_back(name);
        if (name == kListName || name == kManifestName || name == kManifestSignatureName || listed.count(name)) continue;
        struct stat st;
        // lstat, so a link to a folder counts as a plain name, not as a folder.
        const bool folder = lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (folder) {
            if (FolderCarried(name) || name == "lost+found") continue;
            // lower_bound finds the first listed path at or after name + "/". Paths with that
            // prefix sort together from there, so this one tells whether the folder holds a listed
            // file: "lib" with "lib/a" listed is skipped.
            auto below = listed.lower_bound(name + "/");
            if (below != listed.end() && below->rfind(name + "/", 0) == 0) continue;
        }
        // A trailing "/" sets folders apart from files in the report.
        unlisted.push_back(folder ? name + "/" : name);
    }
    // Sorted so the output does not depend on the order FolderNames returns names in.
    std::sort(unlisted.begin(), unlisted.end());
    std::sort(report->known.begin(), report->known.end());
    report->unlisted = std::move(unlisted);
    return true;
}

std::string Describe(const std::vector<FieldDiff> &diffs) {
    std::string text;
    for (const FieldDiff &d : diffs) {
        if (!text.empty()) text += "; ";
        // Two differences read "checksum differs: expected A, found B; size differs: expected C,
        // found D".
        text += d.field + " differs: expected " + d.expected + ", found " + d.found;
    }
    return text;
}

// One line of the report, its control characters shown escaped.
void PrintLine(FILE *out, const std::string &line) { std::fprintf(out, "%s\n", tools::Printable(line).c_str()); }

void PrintSigned(const SignedReport &signedReport, FILE *out) {
    // The signature line comes first, then one line per signed sum.
    if (signedReport.result == "ok")
        PrintLine(out, "ok     signature: key id " + signedReport.keyId + ", trusted comment: " + signedReport.trustedComment);
    else
        PrintLine(out, "FAILED signature: " + signedReport.problem);
    for (const SignedReport::Sum &s : signedReport.sums) {
        if (s.result == "ok") PrintLine(out, "ok     SHA256 " + s.name);
        else if (s.result == "missing") PrintLine(out, "FAILED SHA256 " + s.name + ": missing (no such file in the folder)");
        else if (s.result == "extra") PrintLine(out, "FAILED SHA256 " + s.name + ": an extra file (" + s.problem + ")");
        else PrintLine(out, "FAILED SHA256 " + s.name + ": " + s.result + " (" + s.problem + ")");
    }
}

// Returns a new object; the caller's json_object_object_add takes over its reference. Optional
// keys are left out when empty.
json_object *SignedJson(const SignedReport &signedReport) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "result", JsonText(signedReport.result));
    if (!signedReport.keyId.empty()) json_object_object_add(o, "keyId", JsonText(signedReport.keyId));
    if (!signedReport.trustedComment.empty())
        json_object_object_add(o, "trustedComment", JsonText(signedReport.trustedComment));
    if (!signedReport.problem.empty()) json_object_object_add(o, "problem", JsonText(signedReport.problem));
    json_object *sums = json_object_new_array();
    for (const SignedReport::Sum &s : signedReport.sums) {
        json_object *x = json_object_new_object();
        json_object_object_add(x, "name", JsonText(s.name));
        json_object_object_add(x, "result", JsonText(s.result));
        if (!s.problem.empty()) json_object_object_add(x, "problem", JsonText(s.problem));
        json_object_array_add(sums, x);
    }
    json_object_object_add(o, "sums", sums);
    return o;
}

void PrintText(const Report &report, const std::string &listProblem, bool strict, FILE *out) {
    for (const Entry &e : report.entries) {
        // An entry is named as the trailer, by its file name, or by its line number when it never
        // parsed.
        const std::string what = e.trailer ? "trailer" : !e.name.empty() ? e.name : "line " + std::to_string(e.line);
        if (e.result == "ok") PrintLine(out, "ok     " + what);
        else if (e.result == "missing") PrintLine(out, "FAILED " + what + ": missing (no such file in the folder)");
        else PrintLine(out, "FAILED " + what + ": " + (e.problem.empty() ? Describe(e.diffs) : e.problem));
    }
    if (!listProblem.empty()) PrintLine(out, "FAILED " + listProblem);
    for (const std::string &name : report.unlisted)
        PrintLine(out, strict ? "FAILED " + name + ": not listed in " + kListName : "unlisted " + name);
    for (const std::string &name : report.known)
        PrintLine(out, "known  " + name + " (of a signed patch: \"verify --key\" checks it)");
}

void PrintJson(const std::string &dir, const Report &report, const std::string &listProblem, int status,
               const SignedReport *signedReport, FILE *out) {
    UniqueJson root(json_object_new_object());
    JsonAdd(root, "folder", JsonText(dir));
    JsonAdd(root, "status", json_object_new_int(status));
    // VerifyCommand sets listProblem whenever the library's verdict failed and no entry did, so
    // this also reflects that verdict.
    JsonAdd(root, "verified", json_object_new_boolean(report.failures == 0 && listProblem.empty()));
    json_object *entries = json_object_new_array();
    for (const Entry &e : report.entries) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "line", json_object_new_int(e.line));
        // A trailer carries "trailer": true in place of a name; a line that never parsed carries
        // neither.
        if (e.trailer) json_object_object_add(o, "trailer", json_object_new_boolean(1));
        else if (!e.name.empty()) json_object_object_add(o, "name", JsonText(e.name));
        json_object_object_add(o, "result", JsonText(e.result));
        if (!e.problem.empty()) json_object_object_add(o, "problem", JsonText(e.problem));
        if (!e.diffs.empty()) {
            json_object *diffs = json_object_new_array();
            for (const FieldDiff &d : e.diffs) {
                json_object *x = json_object_new_object();
                json_object_object_add(x, "field", JsonText(d.field));
                json_object_object_add(x, "expected", JsonText(d.expected));
                json_object_object_add(x, "found", JsonText(d.found));
                json_object_array_add(diffs, x);
            }
            json_object_object_add(o, "differences", diffs);
        }
        json_object_array_add(entries, o);
    }
    JsonAdd(root, "entries", entries);
    if (!listProblem.empty()) JsonAdd(root, "problem", JsonText(listProblem));
    json_object *unlisted = json_object_new_array();
    for (const std::string &name : report.unlisted) json_object_array_add(unlisted, JsonText(name));
    JsonAdd(root, "unlisted", unlisted);
    json_object *known = json_object_new_array();
    for (const std::string &name : report.known) json_object_array_add(known, JsonText(name));
    JsonAdd(root, "known", known);
    if (signedReport) JsonAdd(root, "signature", SignedJson(*signedReport));
    JsonPrint(root, out);
}

}  // namespace

int VerifyCommand(const std::string &dir, const VerifyOptions &options, FILE *out, FILE *err) {
    auto unreadable = [&](const std::string &why) {
        std::fprintf(err, "updpatch: %s\n", tools::Printable(why).c_str());
        return static_cast<int>(tools::kExitBadInput);
    };
    struct stat st;
    // stat follows links, so a link to a folder is taken as that folder.
    if (stat(dir.c_str(), &st) != 0) return unreadable(tools::ErrnoMessage("cannot read the folder", dir));
    if (!S_ISDIR(st.st_mode)) return unreadable("not a folder: " + dir);
    const std::string listPath = dir + "/" + kListName;
    std::string text, why;
    // The signature and the signed sums first: they say whether the rest can be trusted.
    SignedReport signedReport;
    // False means the check could not run at all, which counts as bad input. A signature or sum
    // that does not match is reported through signedReport.status instead.
    if (!options.publicKey.empty() && !CheckSignedPatch(dir, options.publicKey, &signedReport, &why))
        return unreadable(why);
    if (!tools::ReadRegularFile(listPath, kListMax, kListBound, &text, &why)) return unreadable(why);
    // The verdict is the library's own verifier; the report says where and why, with the
    // checksums that the verifier took (each file is read once).
    std::string toolOutput;
    KnownSums known;
    // The verdict comes from the library's walk. Through InsideOnly, a listed path that leaves the
    // folder fails as unopenable.
    const int verdict = checksum_list::VerifyDirectory(dir.c_str(), InsideOnly(dir, InProcessToolStage(&toolOutput, &known)));
    Report report;
    // Filled from the same known sums, so the report's checksums are those the verdict was reached
    // on.
    CheckEntries(dir, text, &known, &report);
    if (!FindUnlisted(dir, &report, &why)) return unreadable(why);
    std::string listProblem = report.listProblem;
    // When the line-by-line walk found nothing wrong but the library refused the list, the
    // library's code becomes the list problem, so the report never passes where the verdict
    // failed.
    if (verdict != 0 && report.failures == 0)
        listProblem = listPath + ": " + CodeMeaning(verdict) + " (" + Code(verdict) + ")";

    const bool failed = verdict != 0 || report.failures != 0 || !listProblem.empty();
    const bool unlisted = !report.unlisted.empty();
    // A failure, or unlisted names under strict, gives kExitFailed. Unlisted names alone give
    // kExitUnlisted.
    int status = failed || (unlisted && options.strict) ? tools::kExitFailed : unlisted ? tools::kExitUnlisted : tools::kExitOk;
    const bool keyed = !options.publicKey.empty();
    // A signature or signed-sum failure overrides whatever status the list gave.
    if (keyed && signedReport.status != tools::kExitOk) status = signedReport.status;
    if (options.json) {
        PrintJson(dir, report, listProblem, status, keyed ? &signedReport : nullptr, out);
    } else {
        if (keyed) PrintSigned(signedReport, out);
        PrintText(report, listProblem, options.strict, out);
    }
    // One complaint goes to err, signature failures first. A result of ok there means the
    // signature held but a signed sum did not.
    if (keyed && signedReport.status != tools::kExitOk) {
        std::fprintf(err, "updpatch: %s: %s\n", tools::Printable(dir).c_str(),
                     signedReport.result == "ok" ? "a file differs from the signed manifest"
                                                 : tools::Printable(signedReport.problem).c_str());
    } else if (failed || (unlisted && options.strict)) {
        std::fprintf(err, "updpatch: %s does not verify\n", tools::Printable(dir).c_str());
    } else if (unlisted) {
        // The count picks the plural: one name gives "1 unlisted name", two give "2 unlisted
        // names".
        std::fprintf(err, "updpatch: warning: %s holds %zu unlisted name%s (a failure with --strict)\n",
                     tools::Printable(dir).c_str(), report.unlisted.size(), report.unlisted.size() == 1 ? "" : "s");
    }
    return status;
}

}  // namespace updpatch
