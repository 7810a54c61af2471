// The patch directory: where it lies for a program started by a given path,
// and changing into it.
#pragma once

#include <cstddef>

/// Size of the patch directory's path buffer, terminator included.
inline constexpr size_t kUpdtPatchDirSize = 256;

/// The directory of the program's own file (the first command-line word cut
/// at its last "/"; "/" for a program in the root directory), or
/// "<volume>/upd@te" for a bare program name; made absolute when it resolves
/// to a path of at most 255 characters, else left as found.
void UPDTPatchDirLocate(const char *selfPath, const char *volume, char (&dir)[kUpdtPatchDirSize]);

/// Changes into dir; logs "fail to chdir, errno = %d, %s" and returns false when it cannot.
bool UPDTPatchDirEnter(const char *dir);
