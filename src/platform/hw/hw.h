// Hardware and platform queries: model flags of "/etc.defaults/velminfo.conf",
// the dual-head answer, the system partition device, hardware version and
// revision, hardware events and the banner.
#pragma once

#include <cstdint>

/// The model defaults file ("support_emmc_boot", "support_dual_head", ...).
inline constexpr char VELM_MODEL_DEFAULTS_FILE[] = "/etc.defaults/velminfo.conf";

/// The 144-byte hardware event message of request 0xC0904B01.
struct VELM_HW_EVENT_MSG {
    int64_t event;
    int64_t length;
    char text[128];
};
static_assert(sizeof(VELM_HW_EVENT_MSG) == 144);

constexpr unsigned long VELM_BIOS_IOCTL_EVENT = 0xC0904B01;

/// True when the key reads "yes" in any letter case in the model defaults file.
bool VELMConfIsYes(const char *key);
/// Cached VELMConfIsYes("usbhaven").
bool VELMConfIsUsbhaven();
/// Cached VELMConfIsYes("supportraid").
bool VELMConfSupportRaid();
/// Cached; "supportuart2" exactly "yes".
bool VELMConfSupportUart2();
/// Cached; 1 dual-head, 0 not (marker files first).
int VELMConfSupportDualHead();
/// "/dev/md0" (RAID models) or "/dev/sda1" into buf. 0 or -1.
int VELMDiskSysDevicePathGet(char *buf, int size);
/// First line of the hardware version file, cut at "-j". 0 or -1.
int VELMHwVersionGet(char *buf, int size);
/// Trimmed first line of the hardware revision file (empty file: 0, ""). 0 or -1.
int VELMHwRevisionGet(char *buf, int size);
/// Opens "/dev/velmbios" read-write; descriptor or -1.
int VELMBiosOpen();
/// Sends one hardware event over the BIOS device (the request's result) or, with
/// "supportuart2", as a command byte on "/dev/ttyS1" (an event without one: -1).
/// A negative length sends nothing and gives 0; a length without text gives -1.
int VELMHwEventSend(int64_t event, int64_t length, const char *text);
/// 9600 8N1 raw mode on the descriptor; 0, or -1 for a negative descriptor.
int VELMUart2Setup(int fd);
/// Prints the banner line to standard output.
void VELMBannerPrint();
