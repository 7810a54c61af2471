// Ready-made descriptions: an installed system with boot and factory
// partitions, a system disk and a data volume, and a patch that fits it.
#pragma once

#include "appliance.h"
#include "patch.h"

namespace appliance {

/// An installed system (release 6.1, build 4200): ext4 "/volume1" of 256 MiB, boot partition
/// with "zImage", "rd.gz", "vendor", "grub_cksum.velm" and their checksum list, factory partition
/// with the EFI boot loader, "GRUB_VER", start-up files and their lists, "/dev/sda" with three
/// partitions (no file systems).
Config InstalledSystem();

/// A patch for InstalledSystem(): same "unique", release 6.2 build 4300, new boot files,
/// EFI files, "GRUB_VER" 4 and a BIOS image.
PatchSpec MatchingPatch();

/// InstalledSystem() at build 7300 (release 6.1), which the upgrade gate lets a newer patch pass,
/// with an ext4 file system on "/dev/sda1" for the System Migration backup.
Config UpgradeableSystem();

/// MatchingPatch() at build 7400: a full update of UpgradeableSystem() passes the analysis.
PatchSpec UpgradePatch();

}  // namespace appliance
