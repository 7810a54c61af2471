// The system patch files of a patch directory: its regular files less the
// archives that the root-image hand-over moves itself.
#pragma once

/// Size of one name row, terminator included; longer names are cut to fit.
inline constexpr int UPDT_PATCH_FILE_ROW = 64;

/// Names of dir's regular files (less the hand-over archives and the checksum list) into
/// 64-byte rows of table (size bytes). 0, -1 (NULL argument or size 0), -5 (open) or -7 (full).
int VELMSystemPatchFileGet(const char *dir, char (*table)[UPDT_PATCH_FILE_ROW], int size, int *count);
