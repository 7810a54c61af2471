// Single files on the boot partition.
#pragma once

/// Mounts the boot partition, removes name below "/tmp/bootmnt" when present, unmounts.
/// 0; -1 when the partition cannot be mounted; the shell's raw status when the removal fails.
int UPDTRemoveBootFile(const char *name);
