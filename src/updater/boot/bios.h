// The BIOS update: the patch's ROM image for this hardware revision is placed
// on the boot partition when the running build is old enough, and the power
// controller's RC power is switched on where the BIOS device asks for it,
// leaving a marker that the rollback uses to undo both.
#pragma once

#include <cstdint>

/// The BIOS device query (null argument); its answer is compared with 2.
constexpr unsigned long VELM_BIOS_IOCTL_QUERY = 0xC0044BDA;
/// Hardware events of the power controller (length 0, no text).
constexpr int64_t VELM_EVENT_RCPOWER_ON = 0x5500;
constexpr int64_t VELM_EVENT_RCPOWER_OFF = 0x5600;
/// Left by an RC power switch-on of the update; the rollback removes it.
constexpr const char UPDT_RCPOWER_MARKER[] = "/var/.updater_enable_rcpower";
/// Name of the placed image below the boot partition's mount point.
constexpr const char UPDT_BIOS_ROM[] = "bios.ROM";
/// The image for hardware revision "r2" in the patch directory.
constexpr const char UPDT_BIOS_ROM_R2[] = "bios_r2.ROM";

/// What the BIOS device's answer and the hardware version decide.
struct UPDT_BIOS_RULE {
    long threshold;  ///< the image is installed when the running build is below this
    bool rcPower;    ///< RC power is switched on after installing
};

/// The rule for a BIOS device answer and a hardware version text (NULL: no model).
UPDT_BIOS_RULE UPDTBiosRuleFor(int deviceAnswer, const char *hwVersion);

/// The ways out of the BIOS step.
enum class UPDT_BIOS_RESULT {
    Placed,      ///< the new ROM image is on the boot partition, flushed to the device
    UpToDate,    ///< the running build needs no new image
    Failed,      ///< an input is missing, the boot partition cannot be mounted, or the image could
                 ///< not be copied (what the copy cut short is removed) or flushed
};

/// "-b" and the flash step: the image is looked up in patchDir (absolute); the copy's
/// command names it relative to the working directory, which is patchDir.
UPDT_BIOS_RESULT UPDTBiosUpgrade(const char *patchDir);
/// BIOS rollback: RC power back to its setting, the marker and the placed image removed.
/// false (and logged) when a part of it failed.
bool UPDTBiosRollback();
