/*
 * Gathers what a patch takes from an engineer's boot folder. CollectBootFolder lists the folder's
 * entries with tools::FolderNames, checks each name, classifies each entry with KindOf, keeps
 * regular files as Carried entries with their permission bits, and walks each allowed sub-folder
 * with CollectFolder. It then checks that every required row of gBootPatchTable is among the
 * files. The first failure stops the walk, and *why holds the reason.
 */
#include "inputs.h"

#include <sys/stat.h>

#include <algorithm>

#include "contract/boot_patch_table.h"
#include "contract/paths.h"
#include "files.h"
#include "list_line.h"
#include "manifest.h"
#include "platform/boot/checksum.h"

namespace updpatch {
namespace {

// The only sub-folder names FolderCarried accepts; CollectBootFolder refuses any other folder in
// the boot folder.
constexpr const char *kCarriedFolders[] = {"texts", "packages"};

enum class Kind { kFile, kFolder };

// What the entry at `path` is under the link rule: a folder (never through a link) or a regular
// file (a link followed). False with the reason for anything else.
bool KindOf(const std::string &path, Kind *kind, struct stat *st, std::string *why) {
    // lstat first, so a link shows as a link and is never taken for a folder; a link to a folder
    // is therefore refused below instead of walked.
    if (lstat(path.c_str(), st) != 0) {
        *why = tools::ErrnoMessage("cannot read", path);
        return false;
    }
    if (S_ISDIR(st->st_mode)) {
        *kind = Kind::kFolder;
        return true;
    }
    if (S_ISLNK(st->st_mode)) {
        // stat follows the link and overwrites *st, so the caller gets the target's mode and size,
        // not the link's.
        if (stat(path.c_str(), st) != 0) {
            *why = "a symbolic link to nothing: " + path + " (links are followed only to regular files)";
            return false;
        }
        if (!S_ISREG(st->st_mode)) {
            *why = std::string("a symbolic link to ") + (S_ISDIR(st->st_mode) ? "a folder" : "no regular file") + ": " +
                   path + " (links are followed only to regular files)";
            return false;
        }
    }
    // Reached by a plain entry or by a link that led to a regular file; sockets, FIFOs and devices
    // are refused here.
    if (!S_ISREG(st->st_mode)) {
        *why = "not a regular file: " + path;
        return false;
    }
    *kind = Kind::kFile;
    return true;
}

// Everything below a carried folder, parents before children.
bool CollectFolder(const std::string &source, const std::string &relative, CarriedFolder *folder, std::string *why) {
    std::vector<std::string> names;
    // An empty `relative` stands for the carried folder itself.
    const std::string dir = relative.empty() ? source : source + "/" + relative;
    if (!tools::FolderNames(dir, &names, why)) return false;
    for (const std::string &name : names) {
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        Kind kind;
        struct stat st;
        if (!KindOf(source + "/" + rel, &kind, &st, why)) return false;
        if (kind == Kind::kFile) {
            folder->files.push_back(rel);
        } else {
            folder->folders.push_back(rel);
            // The folder is pushed before it is walked, so every parent comes before its children
            // in `folders`.
            if (!CollectFolder(source, rel, folder, why)) return false;
        }
    }
    return true;
}

}  // namespace

bool FolderCarried(const std::string &name) {
    return std::find(std::begin(kCarriedFolders), std::end(kCarriedFolders), name) != std::end(kCarriedFolders);
}

bool Reserved(const std::string &name) {
    return name == VELM_CHECKSUM_LIST || name == UPDT_PATCH_VERSION || name == UPDT_ROOT_IMAGE ||
           name == UPDT_PATCH_PROGRAM || name == kManifestName || name == kManifestSignatureName;
}

// Unlike KindOf, stat follows any link, so a link to a folder fails here only as "not a regular
// file".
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

bool CollectBootFolder(const std::string &dir, std::vector<Carried> *files, std::vector<CarriedFolder> *folders,
                       std::string *why) {
    std::vector<std::string> names;
    if (!tools::FolderNames(dir, &names, why)) return false;
    for (const std::string &name : names) {
        // A name that cannot stand in a list line is refused before the entry is even read; the
        // reason gets the folder as a prefix.
        if (!ListNameUsable(name, why)) {
            *why = "in " + dir + ": " + *why;
            return false;
        }
        if (Reserved(name)) {
            *why = dir + " holds " + name + ", which the patch tool makes itself";
            return false;
        }
        Kind kind;
        struct stat st;
        if (!KindOf(dir + "/" + name, &kind, &st, why)) return false;
        if (kind == Kind::kFile) {
            // Only the permission bits (0777) are kept: setuid, setgid and sticky bits are
            // dropped.
            files->push_back({name, dir + "/" + name, static_cast<mode_t>(st.st_mode & 0777)});
            continue;
        }
        if (!FolderCarried(name)) {
            *why = dir + "/" + name + " is a folder that the updater does not read (only texts/ and packages/ are carried)";
            return false;
        }
        folders->push_back({name, dir + "/" + name, {}, {}});
        // CollectFolder fills the element just pushed, in place; nothing else is pushed onto
        // `folders` during that call, so back() stays valid.
        if (!CollectFolder(folders->back().source, "", &folders->back(), why)) return false;
    }
    for (const BOOT_PATCH_ENTRY &row : gBootPatchTable) {
        bool have = std::any_of(files->begin(), files->end(), [&](const Carried &f) { return f.name == row.patchName; });
        // Only files count, so a folder with a required name does not satisfy its row; reserved
        // names are skipped because the tool writes them itself.
        if (row.required && !have && !Reserved(row.patchName)) {
            *why = dir + " lacks " + row.patchName + ", which every patch carries";
            return false;
        }
    }
    return true;
}

}  // namespace updpatch
