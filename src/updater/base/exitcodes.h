// The exit codes of the updater. WARNING: these numbers are interface: the
// appliance's upgrade machinery and user interface act on them, and every
// failing update run writes the negated code into its final status record.
// Never renumber them.
#pragma once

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
