#include "build.h"

#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/boot/checksum.h"
#include "platform/boot/checksum_list.h"
#include "files.h"
#include "list_line.h"
#include "platform/core/unique.h"
#include "updater/boot/boot_patch_table.h"

namespace updpatch {
namespace {

constexpr const char *kListName = VELM_CHECKSUM_LIST;

// A file the patch carries: its name in the patch, where it comes from, its mode.
struct Carried {
    std::string name;
    std::string source;
    mode_t mode;
};

// Names the tool writes itself; a boot folder must not bring them.
bool Reserved(const std::string &name) {
    return name == kListName || name == "VERSION" || name == "hda1.tgz" || name == "updater";
}

bool RegularSource(const std::string &path, struct stat *st, std::string *why) {
    if (stat(path.c_str(), st) != 0) {
        *why = tools::ErrnoMessage("cannot read", path);
        return false;
    }
    if (!S_ISREG(st->st_mode)) {
        *why = "not a regular file: " + path;
        return false;
    }
    return true;
}

// The boot folder's files, sorted by name, each a regular file with a usable name.
bool CollectBootFiles(const std::string &dir, std::vector<Carried> *files, std::string *why) {
    UniqueDir d(opendir(dir.c_str()));
    if (!d) {
        *why = tools::ErrnoMessage("cannot read the folder", dir);
        return false;
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent *e = readdir(d.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (errno != 0) {
        *why = tools::ErrnoMessage("cannot read the folder", dir);
        return false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        if (!ListNameUsable(name, why)) {
            *why = "in " + dir + ": " + *why;
            return false;
        }
        if (Reserved(name)) {
            *why = dir + " holds " + name + ", which the patch tool makes itself";
            return false;
        }
        struct stat st;
        if (!RegularSource(dir + "/" + name, &st, why)) return false;
        files->push_back({name, dir + "/" + name, static_cast<mode_t>(st.st_mode & 0777)});
    }
    for (const BOOT_PATCH_ENTRY &row : gBootPatchTable) {
        bool have = std::any_of(files->begin(), files->end(), [&](const Carried &f) { return f.name == row.patchName; });
        if (row.required && !have && !Reserved(row.patchName)) {
            *why = dir + " lacks " + row.patchName + ", which every patch carries";
            return false;
        }
    }
    return true;
}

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
        if (part == kListName || patch == "updater" || patch == "VERSION") continue;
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

// Writes the patch's files into `dir` and returns the list text.
bool WritePatchFiles(const std::string &dir, const std::vector<Carried> &files, const std::string &version,
                     bool trailer, std::string *list, std::string *why) {
    if (!tools::WriteNewFile(dir + "/VERSION", version, 0644, why)) return false;
    for (const Carried &f : files)
        if (!tools::CopyNewFile(f.source, dir + "/" + f.name, f.mode, why)) return false;
    std::string lines, line;
    if (!MakeListLine(dir, "VERSION", &line, why)) return false;
    lines += line;
    for (const Carried &f : files) {
        if (!MakeListLine(dir, f.name, &line, why)) return false;
        lines += line;
    }
    if (trailer) lines += MakeTrailer(lines);
    *list = lines;
    return true;
}

}  // namespace

int BuildCommand(const BuildRequest &request, FILE *out, FILE *err) {
    auto fail = [&](const std::string &why, int status = 2) {
        std::fprintf(err, "updpatch: %s\n", why.c_str());
        return status;
    };
    std::string why;
    if (!VersionKeysComplete(request.keys, &why)) return fail(why);
    std::vector<Carried> files;
    if (!CollectBootFiles(request.bootDir, &files, &why)) return fail(why);
    struct stat st;
    if (!request.rootImage.empty()) {
        if (!RegularSource(request.rootImage, &st, &why)) return fail(why);
        files.push_back({"hda1.tgz", request.rootImage, 0644});
    }
    if (!request.updater.empty()) {
        if (!RegularSource(request.updater, &st, &why)) return fail(why);
        files.push_back({"updater", request.updater, 0755});
    }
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
    if (!WritePatchFiles(temp, files, VersionText(request.keys), request.trailer, &list, &why)) return fail(why);
    if (!LinesPickedCleanly(list, &why)) return fail(why);
    if (!tools::ReplaceFile(temp + "/" + kListName, list, 0644, &why)) return fail(why);
    std::string toolOutput;
    if (int rc = checksum_list::VerifyDirectory(temp.c_str(), InProcessToolStage(&toolOutput)))
        return fail("the built patch does not verify (code " + std::to_string(rc) + ")", 1);

    std::string parent = outDir.find('/') == std::string::npos ? "." : outDir.substr(0, outDir.rfind('/'));
    if (parent.empty()) parent = "/";
    if (chmod(temp.c_str(), 0755) != 0) return fail(tools::ErrnoMessage("cannot set the mode of", temp));
    if (!tools::SyncDirectory(temp, &why)) return fail(why);
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, outDir.c_str(), RENAME_NOREPLACE) != 0)
        return fail(tools::ErrnoMessage("cannot rename " + temp + " to", outDir));
    removeTemp.dismiss();
    // The folder is complete under its name; only its entry in the parent may not be on disk yet.
    if (!tools::SyncDirectory(parent, &why)) std::fprintf(err, "updpatch: warning: %s\n", why.c_str());
    std::fprintf(out, "%s: %zu files listed in %s\n", outDir.c_str(), files.size() + 1, kListName);
    return 0;
}

}  // namespace updpatch
