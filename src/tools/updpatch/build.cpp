#include "build.h"

#include <fcntl.h>
#include <regex.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "contract/boot_patch_table.h"
#include "contract/paths.h"
#include "exit_status.h"
#include "files.h"
#include "inputs.h"
#include "list_line.h"
#include "platform/boot/checksum.h"
#include "platform/boot/checksum_list.h"
#include "platform/core/unique.h"
#include "printable.h"
#include "sha256.h"
#include "sign.h"

namespace updpatch {
namespace {

using tools::SetTime;

constexpr const char *kListName = VELM_CHECKSUM_LIST;

// The name field of a list line.
std::string_view NameOf(std::string_view line) {
    static constexpr size_t widths[3] = {15, 15, 255};
    std::string_view fields[3];
    return checksum_list::SplitFields(line, widths, 3, fields) ? fields[2] : std::string_view();
}

// The updater picks each boot file's line out of the patch's list: by "grep -i NAME" for
// files that keep their name on the boot partition, by the name field for the vendor data.
// A list in which another line is picked as well would fail on the boot partition.
bool LinesPickedCleanly(const std::string &list, std::string *why) {
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < list.size();) {
        size_t n = checksum_list::NextPieceLength(std::string_view(list).substr(at));
        std::string_view line = std::string_view(list).substr(at, n);
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        lines.push_back(line);
        at += n;
    }
    for (const BOOT_PATCH_ENTRY &row : gBootPatchTable) {
        std::string_view part = row.partName, patch = row.patchName;
        if (part == kListName || patch == UPDT_PATCH_PROGRAM || patch == UPDT_PATCH_VERSION) continue;
        bool present = std::any_of(lines.begin(), lines.end(), [&](std::string_view l) { return NameOf(l) == patch; });
        if (!present) continue;
        std::vector<std::string_view> picked;
        if (part == patch) {
            regex_t re;
            if (regcomp(&re, row.partName, REG_ICASE | REG_NOSUB) != 0) continue;
            for (std::string_view l : lines) {
                std::string text(l);
                if (regexec(&re, text.c_str(), 0, nullptr, 0) == 0) picked.push_back(l);
            }
            regfree(&re);
        } else {
            for (std::string_view l : lines)
                if (NameOf(l) == part || NameOf(l) == patch) picked.push_back(l);
        }
        for (std::string_view l : picked) {
            if (NameOf(l) == patch) continue;
            *why = "the list line of " + std::string(NameOf(l)) + " would be taken for " + std::string(patch) +
                   " on the boot partition as well; rename " + std::string(NameOf(l));
            return false;
        }
    }
    return true;
}

// Copies a carried folder into `dir`: the folders, the files read once; each folder gets its
// source's mode and times once everything in it is written (a read-only folder can be filled
// first), and is synced.
bool CopyFolder(const std::string &dir, const CarriedFolder &folder, Sums *sha, std::string *why) {
    std::vector<std::string> folders{""};
    folders.insert(folders.end(), folder.folders.begin(), folder.folders.end());
    auto target = [&](const std::string &rel) { return dir + "/" + folder.name + (rel.empty() ? "" : "/" + rel); };
    auto source = [&](const std::string &rel) { return folder.source + (rel.empty() ? "" : "/" + rel); };
    for (const std::string &rel : folders) {
        if (mkdir(target(rel).c_str(), 0700) != 0) {
            *why = tools::ErrnoMessage("cannot create", target(rel));
            return false;
        }
    }
    for (const std::string &rel : folder.files) {
        struct stat st;
        if (!RegularSource(source(rel), &st, why)) return false;
        tools::CopiedFile copied;
        tools::Sha256 sum;
        if (sha) copied.sums = &sum;
        if (!tools::CopyNewFile(source(rel), target(rel), st.st_mode & 07777, &copied, why)) return false;
        if (sha && !sum.Hex(&(*sha)[folder.name + "/" + rel], why)) return false;
    }
    // Children before parents, so that finishing a folder does not change its parent's time again.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        struct stat st;
        if (stat(source(*it).c_str(), &st) != 0) {
            *why = tools::ErrnoMessage("cannot read", source(*it));
            return false;
        }
        if (!tools::SyncDirectory(target(*it), why)) return false;
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (chmod(target(*it).c_str(), st.st_mode & 07777) != 0 || utimensat(AT_FDCWD, target(*it).c_str(), times, 0) != 0) {
            *why = tools::ErrnoMessage("cannot set the mode and times of", target(*it));
            return false;
        }
    }
    return true;
}

// Writes the patch's files into `dir`, each read once: the copy sums it, and the sums go into
// the list lines and into *known for the self-check, and the SHA-256 sums (by name) into *sha
// when it is given. Returns the list text.
bool WritePatchFiles(const std::string &dir, const BuildRequest &request, const std::vector<Carried> &files,
                     const std::vector<CarriedFolder> &folders, std::string *list, KnownSums *known, Sums *sha,
                     std::string *why) {
    const SamplePicker picker(request.seed);
    const std::string version = dir + "/VERSION";
    if (!tools::WriteNewFile(version, VersionText(request.keys), 0644, why)) return false;
    if (request.epoch && !SetTime(version, *request.epoch, why)) return false;
    std::string lines, line;
    if (!MakeListLine(dir, UPDT_PATCH_VERSION, picker, &line, why)) return false;
    lines += line;
    for (const Carried &f : files) {
        const std::string to = dir + "/" + f.name;
        tools::CopiedFile copied;
        tools::Sha256 sum;
        if (sha) copied.sums = &sum;
        struct stat st;
        if (!tools::CopyNewFile(f.source, to, f.mode, &copied, why)) return false;
        if (sha && !sum.Hex(&(*sha)[f.name], why)) return false;
        if (lstat(to.c_str(), &st) != 0) {
            *why = tools::ErrnoMessage("cannot read the status of", to);
            return false;
        }
        (*known)[to] = SumOf(copied.crc, st);
        if (!ListLineOf(dir, f.name, copied.crc, copied.size, picker, &line, why)) return false;
        lines += line;
    }
    for (const CarriedFolder &folder : folders)
        if (!CopyFolder(dir, folder, sha, why)) return false;
    if (request.trailer) lines += MakeTrailer(lines);
    *list = lines;
    return true;
}

// The updater to carry, or none; false when the program is missing without --no-updater.
bool UpdaterToCarry(const BuildRequest &request, std::vector<Carried> *files, std::string *why) {
    if (request.updater.empty()) return true;
    struct stat st;
    if (!RegularSource(request.updater, &st, why)) {
        if (request.updaterDefault)
            *why = "no updater at " + request.updater +
                   ", where the package installs it: give --updater FILE, or --no-updater for a patch without one";
        return false;
    }
    files->push_back({UPDT_PATCH_PROGRAM, request.updater, 0755});
    return true;
}

}  // namespace

int BuildCommand(const BuildRequest &request, FILE *out, FILE *err) {
    auto fail = [&](const std::string &why, int status = tools::kExitBadInput) {
        std::fprintf(err, "updpatch: %s\n", tools::Printable(why).c_str());
        return status;
    };
    std::string why;
    if (!VersionKeysComplete(request.keys, &why)) return fail(why);
    std::vector<Carried> files;
    std::vector<CarriedFolder> folders;
    if (!CollectBootFolder(request.bootDir, &files, &folders, &why)) return fail(why);
    struct stat st;
    if (!request.rootImage.empty()) {
        if (!RegularSource(request.rootImage, &st, &why)) return fail(why);
        files.push_back({UPDT_ROOT_IMAGE, request.rootImage, 0644});
    }
    if (!UpdaterToCarry(request, &files, &why)) return fail(why);
    if (std::any_of(files.begin(), files.end(), [](const Carried &f) { return f.name == "vendor"; }))
        std::fprintf(err, "updpatch: warning: the updater installs the vendor data from \"vender\", not \"vendor\"\n");

    std::string outDir = request.outDir;
    while (outDir.size() > 1 && outDir.back() == '/') outDir.pop_back();
    if (outDir.empty()) return fail("no patch folder given");
    if (lstat(outDir.c_str(), &st) == 0) return fail(outDir + " exists already");

    // Everything is assembled in a temporary folder beside the target and renamed at the end.
    std::string temp = outDir + ".partial-XXXXXX";
    if (!mkdtemp(temp.data())) return fail(tools::ErrnoMessage("cannot create a folder beside", outDir));
    ScopeExit removeTemp([&] { tools::RemoveTree(temp); });

    std::string list;
    KnownSums known;
    Sums sha;
    Sums *signing = request.signingKey ? &sha : nullptr;
    if (!WritePatchFiles(temp, request, files, folders, &list, &known, signing, &why)) return fail(why);
    if (!LinesPickedCleanly(list, &why)) return fail(why);
    const std::string listPath = temp + "/" + kListName;
    if (!tools::ReplaceFile(listPath, list, 0644, &why)) return fail(why);
    if (request.epoch && !SetTime(listPath, *request.epoch, &why)) return fail(why);
    // The self-check reads the list and the samples again; the checksums are those taken while copying.
    std::string toolOutput;
    if (int rc = checksum_list::VerifyDirectory(temp.c_str(), InProcessToolStage(&toolOutput, &known)))
        return fail("the built patch does not verify (code " + std::to_string(rc) + ")", tools::kExitFailed);
    if (request.signingKey && !SignPatch(temp, *request.signingKey, request.epoch, sha, false, &why)) return fail(why);

    std::string parent = outDir.find('/') == std::string::npos ? "." : outDir.substr(0, outDir.rfind('/'));
    if (parent.empty()) parent = "/";
    if (chmod(temp.c_str(), 0755) != 0) return fail(tools::ErrnoMessage("cannot set the mode of", temp));
    if (request.epoch && !SetTime(temp, *request.epoch, &why)) return fail(why);
    if (!tools::SyncDirectory(temp, &why)) return fail(why);
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, outDir.c_str(), RENAME_NOREPLACE) != 0)
        return fail(tools::ErrnoMessage("cannot rename " + temp + " to", outDir));
    removeTemp.dismiss();
    // The folder is complete under its name; only its entry in the parent may not be on disk yet.
    if (!tools::SyncDirectory(parent, &why)) std::fprintf(err, "updpatch: warning: %s\n", tools::Printable(why).c_str());
    std::fprintf(out, "%s: %zu files listed in %s", outDir.c_str(), files.size() + 1, kListName);
    for (const CarriedFolder &folder : folders)
        std::fprintf(out, ", %s/ with %zu file%s", folder.name.c_str(), folder.files.size(),
                     folder.files.size() == 1 ? "" : "s");
    if (request.signingKey)
        std::fprintf(out, "; %s and %s, signed by key id %s", kManifestName, kManifestSignatureName,
                     minisign::KeyIdText(request.signingKey->id).c_str());
    std::fputs("\n", out);
    return tools::kExitOk;
}

}  // namespace updpatch
