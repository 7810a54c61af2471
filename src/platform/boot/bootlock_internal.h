// What the boot lock's files share: the module's log lines, the semaphore wait
// and the FAT check and repair before a "vfat" mount.
#pragma once

#include <syslog.h>

// The boot lock's messages: "%s(%d): " with module and line, or no prefix at all. Each
// file that uses them names the module kModule ("boot/boot_lock").
#define BOOT_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, kModule, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define BOOT_LOG_PLAIN(...) syslog(LOG_ERR, __VA_ARGS__)

/// Gets the boot semaphore and waits for it (-1, SEM_UNDO); a signal does not end the
/// wait. True when it is taken; false after logging why not.
bool BootSemTake();

/// Checks the FAT of device and repairs what a cut inside a write-back left torn. Only for
/// a device that is mounted nowhere. True when it repaired something; a device that holds
/// no FAT is not checked.
bool BootFatRepair(const char *device);
/// After a repair, on the partition mounted at "/tmp/bootmnt": removes the cluster chains
/// the checker saved as top-level files, and flushes the removal.
void BootFatRemoveSalvagedChains(const char *device);
