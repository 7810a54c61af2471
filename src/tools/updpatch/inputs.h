// What a patch carries from the engineer's boot folder: its files, and the
// sub-folders that the updater reads from a patch ("texts" with the sentence
// tables per language, "packages" for the hand-over). Symbolic links are
// followed only to regular files: a link to a folder, to something else or
// to nothing is refused, so the patch holds plain files and no loops.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace updpatch {

/// A file the patch carries: its name in the patch, where it comes from, its mode.
struct Carried {
    std::string name;
    std::string source;
    mode_t mode;
};

/// A folder the patch carries, with everything below it (paths relative to the folder).
struct CarriedFolder {
    std::string name;
    std::string source;
    std::vector<std::string> folders;  ///< sub-folders, parents before children
    std::vector<std::string> files;    ///< files, each in a listed folder
};

/// The sub-folders that the updater reads from a patch folder.
bool FolderCarried(const std::string &name);

/// The regular file at `path` (a link followed). False with the reason in *why.
bool RegularSource(const std::string &path, struct stat *st, std::string *why);

/// The boot folder's files (sorted by name, each with a usable list name, none of the names the
/// tool writes itself, the required boot files present) and its carried sub-folders.
bool CollectBootFolder(const std::string &dir, std::vector<Carried> *files, std::vector<CarriedFolder> *folders,
                       std::string *why);

/// True for the names the tool writes itself, which a boot folder must not bring.
bool Reserved(const std::string &name);

}  // namespace updpatch
