/*
 * Opens the BIOS device read-write and close-on-exec; returns the descriptor or -1.
 */
#include <fcntl.h>

#include "platform/hw/hw.h"

namespace {
[[maybe_unused]] constexpr const char kModule[] = "bios_open.c";
}  // namespace

int VELMBiosOpen() { return open("/dev/velmbios", O_RDWR | O_CLOEXEC); }
