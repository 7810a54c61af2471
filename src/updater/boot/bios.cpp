// The BIOS update and its rollback, with the RC power switch around them.
#include "updater/boot/bios.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/boot/bootlock.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/pathjoin.h"
#include "platform/core/unique.h"
#include "platform/hw/hw.h"
#include "platform/keyvalue/keyvalue.h"
#include "updater/base/patchdir.h"
#include "updater/checks/versioninfo.h"
#include "updater/shell/shell.h"

namespace {
constexpr const char kModule[] = "updater.c";

constexpr const char kInfoFile[] = "/etc/velminfo.conf";
constexpr const char kRcPowerKey[] = "enableRCPower";
// The model whose BIOS carries the newer threshold whatever the device answers.
constexpr const char kNewThresholdModel[] = "KT5806+";
constexpr int kDeviceAnswerOld = 2;
constexpr long kThresholdOld = 2656;
constexpr long kThresholdNew = 3761;

// Chooses the image for the hardware revision into `rom` (its name in the patch
// directory); false (logged) when the revision needs an image that the patch does not carry.
bool ChooseRomImage(const char *patchDir, char (&revision)[4], char (&rom)[4096]) {
    CopyInto(rom, UPDT_BIOS_ROM);
    if (VELMHwRevisionGet(revision, sizeof revision) != 0) {
        memset(revision, 0, sizeof revision);
        VLOG("find no hw revision file, assuming the first revision.");
        return true;
    }
    if (strcmp(revision, "r2") != 0) return true;
    if (!UPDTPatchHolds(patchDir, UPDT_BIOS_ROM_R2)) {
        VLOG("BIOS upgrade needed file is not exist");
        return false;
    }
    CopyInto(rom, UPDT_BIOS_ROM_R2);
    return true;
}

// The running build number; false (logged) when the key cannot be read or is empty,
// so that an unknown build never counts as old enough for a new BIOS.
bool ReadBuildNumber(long *build) {
    char text[16] = {};
    if (UPDTInstalledBuildRead(text) != UPDT_BUILD_READ::Read || text[0] == '\0') {
        VLOG("Failed to get build number");
        return false;
    }
    *build = UPDTBuildNumberValue(text);
    return true;
}

// The RC power setting into `value`; false (logged) when it cannot be read.
bool ReadRcPowerSetting(char (&value)[16]) {
    memset(value, 0, sizeof value);
    if (VLIBCFileGetKeyValue(kInfoFile, kRcPowerKey, value, sizeof value, 0) < 0) {
        VLOG("Failed to get RCPower status...");
        return false;
    }
    return true;
}

bool RcPowerIsOff(const char (&value)[16]) { return strcmp(value, "no") == 0; }

// Copies the image (by its name, from the working directory) onto the mounted boot partition
// and flushes it to the device. A failed copy (what it cut short is removed) or flush fails the step.
UPDT_BIOS_RESULT PlaceRomImage(const char *rom, const char *revision) {
    char command[4096];
    UPDT_SHELL_RESULT placed = UPDTShellRunFormat(command, "/bin/cp -af %s %s/%s", rom, VELM_BOOT_MOUNT_POINT, UPDT_BIOS_ROM);
    UPDT_BIOS_RESULT result = UPDT_BIOS_RESULT::Placed;
    if (!placed.ok()) {
        VLOG("Failed to move bios rom, Err[%d]", placed.status());
        result = UPDT_BIOS_RESULT::Failed;
        char target[4096];
        if (placed.ran() && PathJoin(target, VELM_BOOT_MOUNT_POINT, UPDT_BIOS_ROM) && unlink(target) == 0) VELMBootPartitionFlush(VELM_BOOT_DEVICE);
    } else if (VELMBootPartitionFlush(VELM_BOOT_DEVICE) != 0) {
        result = UPDT_BIOS_RESULT::Failed;
    }
    VLOG("Current HW Revision=%s", revision);
    return result;
}

// Switches RC power on when the setting keeps it off, and leaves the marker. Failures are only logged.
void EnableRcPower() {
    VLOG("Enable RC Power");
    char value[16];
    if (!ReadRcPowerSetting(value) || !RcPowerIsOff(value)) return;
    VLOG("Set RCpower on");
    if (VELMHwEventSend(VELM_EVENT_RCPOWER_ON, 0, nullptr) < 0) {
        VLOG("Failed to set RCPower to on");
        return;
    }
    if (VLIBCFileTouch(UPDT_RCPOWER_MARKER) != 0) VLOG("Fail to touch file for enable RCPower");
}

// Mounts the boot partition, places the image and switches RC power where the rule says.
UPDT_BIOS_RESULT InstallRomImage(const char *rom, const char *revision, const UPDT_BIOS_RULE &rule) {
    BootMountGuard mount(BootMountGuard::Partition::Boot);
    if (!mount.mounted()) {
        VLOG("Failed to mount boot partition");
        return UPDT_BIOS_RESULT::Failed;
    }
    UPDT_BIOS_RESULT result = PlaceRomImage(rom, revision);
    if (rule.rcPower) EnableRcPower();
    mount.Unmount();
    VLOG("BIOS upgrade finished!");
    return result;
}
}  // namespace

UPDT_BIOS_RULE UPDTBiosRuleFor(int deviceAnswer, const char *hwVersion) {
    if (deviceAnswer != kDeviceAnswerOld) return {kThresholdNew, true};
    bool newModel = hwVersion && strncmp(hwVersion, kNewThresholdModel, strlen(kNewThresholdModel)) == 0;
    return {newModel ? kThresholdNew : kThresholdOld, false};
}

UPDT_BIOS_RESULT UPDTBiosUpgrade(const char *patchDir) {
    char revision[4] = {};
    char rom[4096] = {};
    if (!ChooseRomImage(patchDir, revision, rom)) return UPDT_BIOS_RESULT::Failed;
    if (!UPDTPatchHolds(patchDir, rom)) {
        VLOG("Bios upgrade needed file does not existed");
        return UPDT_BIOS_RESULT::Failed;
    }
    long build = 0;
    if (!ReadBuildNumber(&build)) return UPDT_BIOS_RESULT::Failed;
    char hwVersion[32] = {};
    if (VELMHwVersionGet(hwVersion, sizeof hwVersion) != 0) {
        VLOG("Failed to get HW version");
        return UPDT_BIOS_RESULT::Failed;
    }
    UniqueFd bios(VELMBiosOpen());
    if (!bios) {
        VLOG("Read velmbios fail!");
        return UPDT_BIOS_RESULT::Failed;
    }
    UPDT_BIOS_RULE rule = UPDTBiosRuleFor(ioctl(bios.get(), VELM_BIOS_IOCTL_QUERY, nullptr), hwVersion);
    if (build >= rule.threshold) {
        VLOG("BIOS is up to date");
        return UPDT_BIOS_RESULT::UpToDate;
    }
    return InstallRomImage(rom, revision, rule);
}

bool UPDTBiosRollback() {
    VLOG("Recover the RCpower setting");
    char value[16];
    if (!ReadRcPowerSetting(value)) return false;
    if (RcPowerIsOff(value)) {
        if (VELMHwEventSend(VELM_EVENT_RCPOWER_OFF, 0, nullptr) < 0) {
            VLOG("Failed to set RCPower off");
            return false;
        }
        VLOG("Set RCPower off");
    }
    if (unlink(UPDT_RCPOWER_MARKER) != 0) {
        VLOG("Can't remove %s", UPDT_RCPOWER_MARKER);
        return false;
    }
    VLOG("Remove new bios ROM");
    char command[4096];
    if (!UPDTShellRunFormat(command, "/bin/rm -f %s/%s", VELM_BOOT_MOUNT_POINT, UPDT_BIOS_ROM).ran()) {
        VLOG("Fail to remove new bios ROM");
        return false;
    }
    return true;
}
