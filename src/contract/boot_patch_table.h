// The patch file table: which files of a patch belong on the boot partition,
// under which names, and which of them an update cannot do without. The
// order of the rows is the order of every pass over the table.
#pragma once

#include "contract/paths.h"
#include "platform/boot/checksum.h"

/// Number of rows of the patch file table.
inline constexpr int VELM_BOOT_PATCH_ROWS = 8;

/// The static patch file table; all present fields 0. Row 3 keeps two names:
/// "vendor" on the partition, "vender" in the patch.
inline constexpr BOOT_PATCH_ENTRY gBootPatchTable[VELM_BOOT_PATCH_ROWS] = {
    {"zImage", "zImage", 0, 1},
    {"rd.gz", "rd.gz", 0, 1},
    {"vendor", "vender", 0, 0},
    {"grub_cksum.velm", "grub_cksum.velm", 0, 1},
    {UPDT_ROOT_IMAGE, UPDT_ROOT_IMAGE, 0, 0},
    {UPDT_PATCH_PROGRAM, UPDT_PATCH_PROGRAM, 0, 0},
    {UPDT_PATCH_VERSION, UPDT_PATCH_VERSION, 0, 0},
    {VELM_CHECKSUM_LIST, VELM_CHECKSUM_LIST, 0, 0},
};
