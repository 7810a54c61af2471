// The installed system partition at "/tmpRoot" (network install, System
// Migration backup): its mount and unmount, and the guard that owns the mount
// point for a scope, as BootMountGuard owns "/tmp/bootmnt".
#pragma once

#include "contract/paths.h"

/// Mounts device at "/tmpRoot" (making the directory first); 0 when mounted, also when
/// device is there already; else the failing command's exit status.
int UPDTMountRootPartition(const char *device);
/// Unmounts path ("-R", or "-f" in network install); the command's exit status.
int UPDTUmountPath(const char *path, bool networkInstall);

/// Owns "/tmpRoot" for a scope: what is mounted there is unmounted ("-f" in network
/// install, else "-R") when the scope ends, on every way out, also when the mount failed
/// or was never tried.
class UPDTRootMountGuard {
public:
    explicit UPDTRootMountGuard(bool networkInstall) : networkInstall_(networkInstall) {}
    ~UPDTRootMountGuard();
    UPDTRootMountGuard(const UPDTRootMountGuard &) = delete;
    UPDTRootMountGuard &operator=(const UPDTRootMountGuard &) = delete;

    /// Mounts the disk's system partition there. false when its device is unknown or the mount failed.
    bool MountSystemPartition();

private:
    bool networkInstall_;
};
