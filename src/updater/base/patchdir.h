// The patch directory: where it lies for a program started by a given path,
// and changing into it.
#pragma once

#include <climits>
#include <cstddef>

/// Size of the patch directory's path buffer, terminator included.
inline constexpr size_t kUpdtPatchDirSize = 256;
/// Size of a path buffer for a file of the patch directory, terminator included.
inline constexpr size_t kUpdtPatchPathSize = PATH_MAX;

/// The directory of the program's own file (the first command-line word cut
/// at its last "/"; "/" for a program in the root directory), or
/// "<volume>/upd@te" for a bare program name; made absolute when it resolves
/// to a path of at most 255 characters, else left as found.
void UPDTPatchDirLocate(const char *selfPath, const char *volume, char (&dir)[kUpdtPatchDirSize]);

/// Changes into dir; logs "fail to chdir, errno = %d, %s" and returns false when it cannot.
bool UPDTPatchDirEnter(const char *dir);
/// UPDTPatchDirEnter that also stores the absolute path of the directory entered in
/// `entered` ("." when it cannot be read back), for a dir given relative.
bool UPDTPatchDirEnter(const char *dir, char (&entered)[kUpdtPatchPathSize]);

/// "<patchDir>/<name>" into path: the program reaches a file of the patch directory by
/// this path, whatever the working directory is. False when it does not fit.
bool UPDTPatchFilePath(const char *patchDir, const char *name, char (&path)[kUpdtPatchPathSize]);
/// True when the patch directory holds `name` (a link counts when its target exists).
bool UPDTPatchHolds(const char *patchDir, const char *name);
