// The program's fixed paths on the appliance, named once. The boot and factory
// partitions' mount point is the platform's VELM_BOOT_MOUNT_POINT ("/tmp/bootmnt").
#pragma once

/// Mount point of the installed system partition (network install, System Migration backup).
inline constexpr char UPDT_ROOT_MOUNT[] = "/tmpRoot";
/// The running system's version file ("buildnumber", "unique", ...).
inline constexpr char UPDT_VERSION_FILE[] = "/etc.defaults/VERSION";
/// Present on an installed system, absent in the installer ramdisk.
inline constexpr char UPDT_INITRD_PATH[] = "/initrd";
/// The message file the user interface shows after a refused update.
inline constexpr char UPDT_MESSAGE_FILE[] = "/tmp/update.message";
/// The status record the user interface polls.
inline constexpr char UPDT_PROGRESS_FILE[] = "/tmp/update.progress";
/// The update log with time-stamped lines.
inline constexpr char UPDT_UPDATE_LOG[] = "/var/log/velmupdate.log";
/// The lock file that serialises update runs (an advisory lock, released by the kernel with its holder).
inline constexpr char UPDT_RUN_LOCK_FILE[] = "/run/velmupdate.lock";
