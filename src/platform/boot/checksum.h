// The patch file table's row and the checksum list "checksum.velm": one line per
// file (checksum, size, name, position key, sample value), an optional
// "#Velmcksum" trailer with the sums, verified against the system checksum
// tool and a sample of each file.
#pragma once

/// File name of the checksum list, in the directory whose files it describes.
inline constexpr char VELM_CHECKSUM_LIST[] = "checksum.velm";

/// One row of a patch file table (the program's is contract/boot_patch_table.h).
struct BOOT_PATCH_ENTRY {
    const char *partName;   ///< file name on the boot partition, below "/tmp/bootmnt"
    const char *patchName;  ///< file name in the patch directory
    int present;            ///< 1 when the patch directory holds patchName (set by VELMBootInitPatch)
    int required;           ///< 1 when the update cannot go on without the file
};

/// Result codes of the checksum module (0 is success).
enum : int {
    VELM_CKSUM_ERR_OPEN = 0x0900,       ///< list, scratch file or listed file cannot be opened
    VELM_CKSUM_ERR_READ = 0x0A00,       ///< fewer bytes than needed for the sample
    VELM_CKSUM_ERR_COPY = 0x0B00,       ///< tool output not fully copied to the scratch file
    VELM_CKSUM_ERR_SEEK = 0x2600,       ///< sample position cannot be reached
    VELM_CKSUM_ERR_STAT = 0x2700,       ///< a listed file's status cannot be read
    VELM_CKSUM_ERR_NO_DIR = 0x3100,     ///< no directory given
    VELM_CKSUM_ERR_POSITION = 0x3200,   ///< negative sample position
    VELM_CKSUM_ERR_MISMATCH = 0x3800,   ///< malformed list or any mismatch
    VELM_CKSUM_ERR_TOOL = 0x8100,       ///< scratch file or checksum tool failure
};

/// Position key for VELMChecksumSample that asks for a random sample position (a new line).
constexpr long VELM_CHECKSUM_RANDOM_POSITION = -1;

/// The system checksum tool, run as "/usr/bin/cksum -o 3 <path>".
constexpr const char VELM_CHECKSUM_TOOL[] = "/usr/bin/cksum";
/// Scratch file holding the tool's output for the line being verified, in the process's
/// private scratch directory (platform/fs/scratchdir.h).
constexpr const char VELM_CHECKSUM_SCRATCH[] = "cksum.tmp";

/// Marks each row present when the current directory holds its patchName. 0, or -1 when a
/// required file is missing or a status cannot be read. Needs the boot partition mounted.
int VELMBootInitPatch(BOOT_PATCH_ENTRY *table, int count);
/// Verifies dir/checksum.velm against the files of dir. 0, or logs and returns -1.
int VELMBootVerifyPatch(const char *dir);
/// Verifies dir/checksum.velm. 0 or a VELM_CKSUM_ERR_* code (0x3100 for no directory). Runs in
/// a ScratchScope of its own: the caller's scratch directory when it has one.
int VELMChecksumVerify(const char *dir);
/// Samples path: *position holds the position key in (or VELM_CHECKSUM_RANDOM_POSITION) and the
/// sample position out; *value and *size receive the sample value and the size. 0 or a code.
int VELMChecksumSample(const char *path, long *position, long *value, long *size);
/// Compares the first line of the scratch file "cksum.tmp" with the checksum and size texts.
/// 0, 0x0900 or 0x3800.
int VELMChecksumCompareTool(const char *checksum, const char *size);
