// The exit codes of the updater and what each means. WARNING: these numbers
// are interface: the appliance's upgrade machinery and user interface act on
// them, and every failing update run writes the negated code into its final
// status record. Never renumber them. The table of meanings below is the one
// that updwatch shows and that the README and updater(8) are checked against.
#pragma once

#include <string_view>

enum : int {
    UPDT_ERR_OPEN_CWD = 1,            ///< update run: the current directory cannot be opened
    UPDT_ERR_RESTORE_DIR = 2,         ///< update run: the saved working directory cannot be restored
    UPDT_ERR_CHDIR = 3,               ///< update run, -b, -f: the patch directory cannot be entered
    UPDT_ERR_MOUNT_ROOT = 5,          ///< the disk's root partition cannot be mounted at "/tmpRoot"
    UPDT_ERR_SYS_VERSION = 6,         ///< a version key of the installed system is missing or invalid
    UPDT_ERR_PATCH_VERSION = 7,       ///< the patch's "VERSION" or one of its keys is unusable
    UPDT_ERR_SYS_UNIQUE = 8,          ///< the installed system's "unique" cannot be read
    UPDT_ERR_PATCH_UNIQUE = 9,        ///< the patch's "unique" cannot be read
    UPDT_ERR_BUILD_NOT_NEWER = 10,    ///< the patch's build number is too low
    UPDT_ERR_UNIQUE_MISMATCH = 12,    ///< the patch is for another model
    UPDT_ERR_GATE_INTERNAL = 13,      ///< the upgrade gate cannot work
    UPDT_ERR_BACKUP = 15,             ///< the boot images cannot be backed up
    UPDT_ERR_CAPACITY = 16,           ///< analysis: not enough capacity
    UPDT_ERR_INSTALL = 16,            ///< the boot images cannot be installed
    UPDT_ERR_BOOT_PATCH_INFO = 19,    ///< boot-loader script or boot patch information failed
    UPDT_ERR_TOO_OLD = 20,            ///< installed system too old, or unsupported packages enabled
    UPDT_ERR_FLASH = 21,              ///< boot/factory partition or BIOS work failed; "-b" failure
    UPDT_ERR_HAND_OVER = 26,          ///< the root image or its checksum line cannot be handed over
    UPDT_ERR_MIGRATION_BACKUP = 61,   ///< System Migration backup failed on a dual-head system
    UPDT_PRECHECK_INFORM = 62,        ///< "-p": there is something to tell the user
};

/// Exit status of a refused option and of a check mode whose result is -1.
inline constexpr int UPDT_EXIT_REFUSED = 255;

/// One meaning of an exit code: in records of `phase` (a phase letter), or in every phase (0).
struct UPDT_EXIT_MEANING {
    int code;
    char phase;
    const char *text;
};

/// The meaning of every exit code; a code with a phase-specific row lists it before its general row.
inline constexpr UPDT_EXIT_MEANING kUpdtExitMeanings[] = {
    {0, 0, "success"},
    {UPDT_ERR_OPEN_CWD, 0, "the current directory cannot be opened"},
    {UPDT_ERR_RESTORE_DIR, 0, "the saved working directory cannot be restored at the end"},
    {UPDT_ERR_CHDIR, 0, "the patch directory cannot be entered"},
    {UPDT_ERR_MOUNT_ROOT, 0, "the disk's root partition cannot be mounted at /tmpRoot"},
    {UPDT_ERR_SYS_VERSION, 0, "a key of the installed system's version file is missing or the version is invalid"},
    {UPDT_ERR_PATCH_VERSION, 0, "the patch's VERSION is missing, or a key of it is missing or invalid"},
    {UPDT_ERR_SYS_UNIQUE, 0, "the installed system's identity value (unique) cannot be read"},
    {UPDT_ERR_PATCH_UNIQUE, 0, "the patch's identity value (unique) cannot be read"},
    {UPDT_ERR_BUILD_NOT_NEWER, 0, "the patch's build number is too low for the installed system"},
    {UPDT_ERR_UNIQUE_MISMATCH, 0, "identity mismatch: the patch is for another model"},
    {UPDT_ERR_GATE_INTERNAL, 0, "the upgrade gate cannot work"},
    {UPDT_ERR_BACKUP, 0, "the boot images cannot be backed up"},
    {UPDT_ERR_CAPACITY, 'A', "not enough capacity on the system partition or the volumes"},
    {UPDT_ERR_INSTALL, 0, "the boot images cannot be installed"},
    {UPDT_ERR_BOOT_PATCH_INFO, 0,
     "the boot-loader script cannot be run, or the boot patch information cannot be built"},
    {UPDT_ERR_TOO_OLD, 0,
     "the installed system is too old for this patch, or unsupported add-on packages are enabled"},
    {UPDT_ERR_FLASH, 'A',
     "an option was refused, or the network-tool archives cannot be removed from the boot partition"},
    {UPDT_ERR_FLASH, 0,
     "the boot partition cannot be mounted, the boot images fail verification, or the factory partition or "
     "BIOS update fails"},
    {UPDT_ERR_HAND_OVER, 0, "the root image or its checksum line cannot be handed over"},
    {UPDT_ERR_MIGRATION_BACKUP, 0, "the System Migration backup fails on a dual-head system"},
    {UPDT_PRECHECK_INFORM, 0, "-p: there is something to tell the user"},
    {UPDT_EXIT_REFUSED, 0, "a refused option, or a check mode that failed"},
};

/// What is said of a number that is not in the table.
inline constexpr char kUpdtExitUnknown[] = "not a code of the updater's exit-code table";

/// The meaning of code in a record of phase (its phase-specific row first), or kUpdtExitUnknown.
constexpr const char *UPDTExitCodeMeaning(int code, char phase) {
    for (const UPDT_EXIT_MEANING &row : kUpdtExitMeanings)
        if (row.code == code && (row.phase == 0 || row.phase == phase)) return row.text;
    return kUpdtExitUnknown;
}

static_assert(UPDT_ERR_INSTALL == UPDT_ERR_CAPACITY, "16 has two meanings told apart by the phase");
static_assert(std::string_view(UPDTExitCodeMeaning(UPDT_ERR_CAPACITY, 'A')) !=
              std::string_view(UPDTExitCodeMeaning(UPDT_ERR_INSTALL, 'P')));
