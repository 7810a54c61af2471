// The program's fixed paths and file names on the appliance, each named once.
// The boot and factory partitions' mount point is the platform's
// VELM_BOOT_MOUNT_POINT ("/tmp/bootmnt"), the checksum list's name the
// platform's VELM_CHECKSUM_LIST ("checksum.velm").
#pragma once

// ---- the running system ----

/// Mount point of the installed system partition (network install, System Migration backup).
inline constexpr char UPDT_ROOT_MOUNT[] = "/tmpRoot";
/// The running system's version file ("buildnumber", "unique", ...).
inline constexpr char UPDT_VERSION_FILE[] = "/etc.defaults/VERSION";
/// The same file below a system's root ("/" or "/tmpRoot"): "etc.defaults/VERSION".
inline constexpr const char *UPDT_VERSION_FILE_IN_ROOT = UPDT_VERSION_FILE + 1;
/// Present on an installed system, absent in the installer ramdisk.
inline constexpr char UPDT_INITRD_PATH[] = "/initrd";
/// The message file the user interface shows after a refused update.
inline constexpr char UPDT_MESSAGE_FILE[] = "/tmp/update.message";
/// The status record the user interface polls.
inline constexpr char UPDT_PROGRESS_FILE[] = "/tmp/update.progress";
/// The update log with time-stamped lines.
inline constexpr char UPDT_UPDATE_LOG[] = "/var/log/velmupdate.log";
/// The System Migration folder below a system's root: the backup writes it on
/// "/tmpRoot", the recovery check verifies it below the root it is given.
inline constexpr char UPDT_MIGRATION_DIR[] = "/.velm/patch";
/// The lock file that serialises update runs (an advisory lock, released by the kernel with its holder).
inline constexpr char UPDT_RUN_LOCK_FILE[] = "/run/velmupdate.lock";

// ---- the volume ----

/// The patch directory's name on the volume, for a program started by a bare name.
inline constexpr char UPDT_PATCH_DIR_NAME[] = "upd@te";
/// The folder on the volume that holds the backup of the boot images.
inline constexpr char UPDT_BACKUP_DIR[] = "velmb@ckup";

// ---- files of a patch ----

/// The patch's version file.
inline constexpr char UPDT_PATCH_VERSION[] = "VERSION";
/// The program itself.
inline constexpr char UPDT_PATCH_PROGRAM[] = "updater";
/// The root image that the hand-over leaves on the volume.
inline constexpr char UPDT_ROOT_IMAGE[] = "hda1.tgz";
/// The optional index database archive.
inline constexpr char UPDT_INDEXDB_ARCHIVE[] = "indexdb.txz";
/// The optional package image archive.
inline constexpr char UPDT_HDPACK_ARCHIVE[] = "velmhdpack_img.txz";
/// A patch holding this file skips the flash step.
inline constexpr char UPDT_NO_FLASH_MARKER[] = "noflashupdate";
