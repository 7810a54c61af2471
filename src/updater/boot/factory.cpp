// Factory partition update: decides by build number, boot loader version and
// hardware model which of the boot loader, EFI start-up script and
// flash-image updater to install, copies them with their checksum lines onto
// "/dev/velmboot1", flushes them to the device (each file before the list that
// describes it), verifies them and retries.
#include "updater/boot/factory.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "contract/exitcodes.h"
#include "platform/boot/bootlock.h"
#include "platform/boot/checksum.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/pathjoin.h"
#include "platform/fs/fs.h"
#include "platform/fs/scratchdir.h"
#include "platform/hw/hw.h"
#include "platform/keyvalue/keyvalue.h"
#include "updater/base/patchdir.h"
#include "updater/checks/versioninfo.h"
#include "updater/shell/shell.h"

namespace {
constexpr const char kModule[] = "updater.c";

// Files of the patch directory: looked up there by path; the shell commands name them
// relative to the working directory, which is the patch directory.
constexpr const char kBootLoader[] = "VelmBootLoader.efi";
constexpr const char kGrubVer[] = "GRUB_VER";
constexpr const char kGrubVersionKey[] = "GRUB_VERSION";
constexpr const char kStartup[] = "startup.nsh";
constexpr const char kFlashUpdater[] = "FvUpdateSpi.efi";
// The name the verification's messages carry, whatever the C++ function is called.
constexpr const char kVerifyName[] = "VELMFactoryVerifyPatch";
// Directory of the boot loader and its own list on the factory partition.
constexpr const char kEfiBootDir[] = "EFI/boot/";

// Running builds up to these take the item.
constexpr int kLastBootLoaderBuild = 5598;
constexpr int kLastStartupBuild = 2215;
constexpr int kLastFlashUpdaterBuild = 3760;
// Stand-ins that keep an item from being installed.
constexpr int kNoBootLoaderOldVersion = 5599;
constexpr int kNoStartupBuild = 2216;
constexpr int kNoFlashUpdaterBuild = 3761;
constexpr int kUnknownOldVersion = 9999;
constexpr int kUnknownNewVersion = -1;
constexpr long kMinVersion = 1;
constexpr long kMaxVersion = 99;

constexpr int kAttempts = 5;

constexpr size_t kCommandSize = 1024;
constexpr size_t kValueSize = 1024;

// Models whose hardware version text begins with one of these take the flash-image updater.
constexpr const char *kFlashUpdaterModels[] = {"QN417+", "QN417vx+", "QN6630+", "QN6630vx+"};

bool TakesFlashUpdater(const char *hwVersion) {
    for (const char *model : kFlashUpdaterModels)
        if (strncmp(hwVersion, model, strlen(model)) == 0) return true;
    return false;
}

// The "GRUB_VERSION" of a key-value file when it is a valid version, otherwise
// `fallback`; *readable tells whether the key could be read at all.
int GrubVersionOf(const char *path, int fallback, bool *readable) {
    char value[kValueSize] = {};
    *readable = VLIBCFileGetKeyValue(path, kGrubVersionKey, value, sizeof value, 0) > 0;
    if (!*readable) return fallback;
    long version = strtol(value, nullptr, 10);
    return (version >= kMinVersion && version <= kMaxVersion) ? static_cast<int>(version) : fallback;
}

// True when the key-value file holds a "GRUB_VERSION" value at all.
bool GrubVersionReadable(const char *path) {
    bool readable = false;
    GrubVersionOf(path, kUnknownOldVersion, &readable);
    return readable;
}

// The boot loader version recorded on the factory partition; when the partition
// has none, the patch's "GRUB_VER" is recorded there first.
int OldGrubVersion(const char *patchDir) {
    BootMountGuard mount(BootMountGuard::Partition::Factory);
    if (!mount.mounted()) {
        VLOG("Failed to mount factory partition");
        return kUnknownOldVersion;
    }
    int version = kUnknownOldVersion;
    char path[128];
    if (!PathJoin(path, VELM_BOOT_MOUNT_POINT, kGrubVer)) return kUnknownOldVersion;
    bool readOn = true;
    bool recorded = VELMPathExists(path);
    if (!recorded) {
        VLOG("GRUB version file %s does not exist", path);
    } else if (!GrubVersionReadable(path)) {
        // A record cut short while it was written (a cut after the boot loader and its list
        // were installed) holds no version: it is taken as missing.
        VLOG("GRUB version file %s holds no version, taken as missing", path);
        recorded = false;
    }
    if (!recorded) {
        if (!UPDTPatchHolds(patchDir, kGrubVer)) {
            VLOG("new GRUB version file does not exist");
            readOn = false;
        } else {
            char command[kCommandSize];
            UPDTShellRunFormat(command, "/bin/cp -af %s %s", kGrubVer, path);
        }
    }
    if (readOn) {
        bool readable = false;
        version = GrubVersionOf(path, kUnknownOldVersion, &readable);
        if (!readable) VLOG("Failed to get old GRUB version");
    }
    return version;
}

int NewGrubVersion(const char *patchDir) {
    char path[kUpdtPatchPathSize];
    if (!UPDTPatchFilePath(patchDir, kGrubVer, path) || !VELMPathExists(path)) {
        VLOG("GRUB version file does not exist");
        return kUnknownNewVersion;
    }
    bool readable = false;
    return GrubVersionOf(path, kUnknownNewVersion, &readable);
}

// What one install call compares: the running build and the numbers each item is judged by.
struct FactoryPlan {
    bool haveLoader = false;  // the patch carries the boot loader
    int build = 0;
    int oldGrubVersion = 0;
    int newGrubVersion = 0;
    int startupBuild = 0;
    int flashUpdaterBuild = 0;
};

// The steps before the factory partition is mounted for the install. False: nothing to do.
bool MakePlan(const char *patchDir, FactoryPlan *plan) {
    char hwVersion[32] = {};
    if (VELMHwVersionGet(hwVersion, sizeof hwVersion) != 0) {
        VLOG("Failed to get HW version");
        return false;
    }
    bool haveLoader = UPDTPatchHolds(patchDir, kBootLoader);
    plan->haveLoader = haveLoader;
    if (!haveLoader) {
        VLOG("GRUB upgrade needed file does not exist");
        plan->oldGrubVersion = kNoBootLoaderOldVersion;
    }
    bool judgeStartup = UPDTPatchHolds(patchDir, kStartup);
    if (!judgeStartup) {
        VLOG("Efi startup script upgrade needed file does not exist");
        plan->startupBuild = kNoStartupBuild;
    }
    bool judgeFlashUpdater = UPDTPatchHolds(patchDir, kFlashUpdater);
    if (!judgeFlashUpdater) VLOG("Flash-image-updater upgrade needed file does not exist");
    judgeFlashUpdater = judgeFlashUpdater && TakesFlashUpdater(hwVersion);
    if (!judgeFlashUpdater) plan->flashUpdaterBuild = kNoFlashUpdaterBuild;

    char build[kValueSize] = {};
    if (UPDTInstalledBuildRead(build) != UPDT_BUILD_READ::Read) {
        VLOG("Failed to get build number");
        return false;
    }
    plan->build = static_cast<int>(UPDTBuildNumberValue(build));
    if (haveLoader) plan->oldGrubVersion = OldGrubVersion(patchDir);
    plan->newGrubVersion = NewGrubVersion(patchDir);
    if (judgeStartup) plan->startupBuild = plan->build;
    if (judgeFlashUpdater) plan->flashUpdaterBuild = plan->build;
    return true;
}

// The checksum lines being assembled ("checksum.velm.boot1"), in the run's private scratch
// directory; "" when that cannot be had, which fails the command that names it.
void ScratchList(char (&path)[kCommandSize]) {
    char name[64];
    FormatInto(name, "%s.boot1", VELM_CHECKSUM_LIST);
    if (!VELMScratchPath(name, path)) path[0] = '\0';
}

// Selects `name`'s line of the patch's list into the scratch file (replacing
// it, or appending to it). False after logging a failure.
bool SelectChecksumLine(const char *name, bool append) {
    char command[kCommandSize];
    char scratch[kCommandSize];
    ScratchList(scratch);
    int status = append ? UPDTShellRunFormat(command, "/bin/grep -i %s %s >> %s", name, VELM_CHECKSUM_LIST, scratch).status()
                        : UPDTShellRunFormat(command, "/bin/grep -i %s %s > %s", name, VELM_CHECKSUM_LIST, scratch).status();
    if (status == 0) return true;
    VLOG("Failed to get checksum, Error[%d]", status);
    return false;
}

// Puts what was written on the mounted factory partition on its device. False after a failure (logged).
bool FlushFactory() { return VELMBootPartitionFlush(VELM_FACTORY_DEVICE) == 0; }

// Copies the scratch file over the top-level list of the factory partition: the files it
// describes reach the device before it is written, and it after. False after logging a failure.
bool CopyTopLevelList() {
    if (!FlushFactory()) return false;
    char command[kCommandSize];
    char scratch[kCommandSize];
    ScratchList(scratch);
    int status = UPDTShellRunFormat(command, "/bin/cp -af %s %s/%s", scratch, VELM_BOOT_MOUNT_POINT, VELM_CHECKSUM_LIST).status();
    if (status == 0) return FlushFactory();
    VLOG("Failed to update checksum, Error[%d]", status);
    return false;
}

// What one install call has done so far: the mask of the items installed and whether an
// item failed (the call's result is then -1, whatever was installed after it).
struct InstallTally {
    int mask = 0;
    bool failed = false;
    void Add(int bit) { mask |= bit; }
    // True when the start-up script was installed in this call, even after a failed item:
    // the top-level list then keeps its line beside the flash-image updater's.
    bool StartupInstalled() const { return (mask & FACTORY_UPDATED_STARTUP) != 0; }
};

// The outcome of one item. An item whose checksum line cannot be selected copies nothing
// and ends the install; a failed copy or flush lets the next items go on.
enum class ItemOutcome { kInstalled, kFailed, kStop };

// Adds one item's outcome to the tally (`bit` when it was installed); false when the install ends here.
bool Count(InstallTally *tally, ItemOutcome outcome, int bit) {
    if (outcome == ItemOutcome::kInstalled)
        tally->Add(bit);
    else
        tally->failed = true;
    return outcome != ItemOutcome::kStop;
}

// The boot loader into "EFI/boot/" with its own list and the new version record.
ItemOutcome InstallBootLoader() {
    if (!SelectChecksumLine(kBootLoader, false)) return ItemOutcome::kStop;
    char command[kCommandSize];
    UPDTShellRunFormat(command, "/bin/mkdir -p %s/%s", VELM_BOOT_MOUNT_POINT, kEfiBootDir);
    int status =
        UPDTShellRunFormat(command, "/bin/cp -af %s %s/%s", kBootLoader, VELM_BOOT_MOUNT_POINT, kEfiBootDir).status();
    if (status != 0) {
        // A loader that did not reach the partition is a failed install, never "nothing to do".
        VLOG("Failed to update GRUB, Error[%d]", status);
        return ItemOutcome::kFailed;
    }
    // The boot loader reaches the device before the list that describes it is written.
    if (!FlushFactory()) return ItemOutcome::kFailed;
    char scratch[kCommandSize];
    ScratchList(scratch);
    status = UPDTShellRunFormat(command, "/bin/cp -af %s %s/%s%s", scratch, VELM_BOOT_MOUNT_POINT, kEfiBootDir,
                                VELM_CHECKSUM_LIST).status();
    if (status != 0) {
        VLOG("Failed to update checksum, Error[%d]", status);
        return ItemOutcome::kFailed;
    }
    UPDTShellRunFormat(command, "/bin/cp -f %s %s/%s", kGrubVer, VELM_BOOT_MOUNT_POINT, kGrubVer);
    return FlushFactory() ? ItemOutcome::kInstalled : ItemOutcome::kFailed;
}

// A file of the patch (`what` in messages) at the top level of the partition. Its line starts a
// new top-level list, or with `join` is added to the lines selected before it in this call.
ItemOutcome InstallTopLevelItem(const char *file, const char *what, bool join) {
    if (!SelectChecksumLine(file, join)) return ItemOutcome::kStop;
    char command[kCommandSize];
    int status = UPDTShellRunFormat(command, "/bin/cp -af %s %s/", file, VELM_BOOT_MOUNT_POINT).status();
    if (status != 0) {
        VLOG("Failed to update %s, Error[%d]", what, status);
        return ItemOutcome::kFailed;
    }
    return CopyTopLevelList() ? ItemOutcome::kInstalled : ItemOutcome::kFailed;
}

// True when the boot loader on the mounted factory partition does not verify against its
// list: a cut while it or its list was written leaves it so, whatever its version record says.
bool LoaderDoesNotVerify() {
    char dir[128];
    if (PathJoin(dir, VELM_BOOT_MOUNT_POINT, kEfiBootDir) && VELMChecksumVerify(dir) == 0) return false;
    VLOG("boot loader in %s does not verify, it is installed again", dir);
    return true;
}

// Installs what the plan calls for on the mounted factory partition.
InstallTally InstallItems(const FactoryPlan &plan) {
    InstallTally tally;
    if (plan.build <= kLastBootLoaderBuild || plan.oldGrubVersion < plan.newGrubVersion ||
        (plan.haveLoader && LoaderDoesNotVerify())) {
        if (!Count(&tally, InstallBootLoader(), FACTORY_UPDATED_GRUB)) return tally;
    }
    if (plan.startupBuild <= kLastStartupBuild) {
        // The start-up script's line starts a new top-level list.
        if (!Count(&tally, InstallTopLevelItem(kStartup, "EFI startup script", false), FACTORY_UPDATED_STARTUP))
            return tally;
    }
    // The flash-image updater's line joins the start-up script's when that was installed in
    // this call, else it starts a new list: the list names every item installed in the call.
    if (plan.flashUpdaterBuild <= kLastFlashUpdaterBuild)
        Count(&tally, InstallTopLevelItem(kFlashUpdater, "flash image updater", tally.StartupInstalled()),
              FACTORY_UPDATED_FVUPDATE);
    return tally;
}

// True when the plan installs an item or checks the installed loader: it needs the partition.
bool NeedsPartition(const FactoryPlan &plan) {
    return plan.haveLoader || plan.build <= kLastBootLoaderBuild || plan.oldGrubVersion < plan.newGrubVersion ||
           plan.startupBuild <= kLastStartupBuild || plan.flashUpdaterBuild <= kLastFlashUpdaterBuild;
}

enum class Verification { kPassed, kNotMounted, kFailed };

// Mounts the factory partition and verifies what `mask` names.
Verification MountAndVerify(int mask, int attempt) {
    BootMountGuard mount(BootMountGuard::Partition::Factory);
    if (!mount.mounted()) {
        VLOG("Failed to mount factory partition");
        return Verification::kNotMounted;
    }
    int verified = VELMFactoryVerifyPatch(mask);
    mount.Unmount();
    if (verified == 0) return Verification::kPassed;
    VLOG("failed to verify images, retry %d", attempt);
    return Verification::kFailed;
}
}  // namespace

int VELMFactoryInstallPatch(const char *patchDir) {
    ScratchScope scratch;  // the run's, when there is one
    FactoryPlan plan;
    if (!MakePlan(patchDir, &plan)) return 0;
    BootMountGuard mount(BootMountGuard::Partition::Factory);
    if (!mount.mounted()) {
        VLOG("Failed to mount factory partition");
        // A partition that an item is due for (or whose loader is to be checked) and that does
        // not mount is a failed install, never "nothing to do".
        return NeedsPartition(plan) ? -1 : 0;
    }
    InstallTally installed = InstallItems(plan);
    return installed.failed ? -1 : installed.mask;
}

int VELMFactoryVerifyPatch(int mask) {
    if (mask == 0) {
        syslog(LOG_ERR, "%s(%d): invalid parameters.", kVerifyName, __LINE__);
        return -1;
    }
    int failed = 0;
    if (mask & FACTORY_UPDATED_GRUB) {
        char dir[128];
        failed = PathJoin(dir, VELM_BOOT_MOUNT_POINT, kEfiBootDir) ? VELMChecksumVerify(dir) : -1;
    }
    if (failed == 0 && mask >= FACTORY_UPDATED_STARTUP) failed = VELMChecksumVerify(VELM_BOOT_MOUNT_POINT);
    if (failed == 0) return 0;
    syslog(LOG_ERR, "%s(%d): fail to verify checksum.", kVerifyName, __LINE__);
    return -1;
}

int VELMFactoryUpdate(const char *patchDir, bool groupUpdate, int *stop) {
    int unusedStop = 0;
    if (!stop) stop = &unusedStop;
    *stop = 0;
    int result = 0;
    // An attempt that finds nothing left to install has verified nothing: after a failed
    // install or verification it does not turn the update into a success.
    bool failedBefore = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int mask = VELMFactoryInstallPatch(patchDir);
        if (mask == 0) {
            if (failedBefore) {
                VLOG("factory partition images failed to verify, retry %d finds nothing left to install", attempt);
                result = UPDTExitCode(UPDT_EXIT::Flash);
            } else {
                result = 0;
            }
            break;
        }
        if (mask == -1) {
            syslog(LOG_INFO, "%s:%d failed to update factory partition, retry %d", kModule, __LINE__, attempt);
            result = -1;
            failedBefore = true;
            continue;
        }
        Verification verification = MountAndVerify(mask, attempt);
        if (verification == Verification::kPassed) {
            result = 0;
            break;
        }
        result = UPDTExitCode(UPDT_EXIT::Flash);
        if (verification == Verification::kFailed) {
            failedBefore = true;
            if (groupUpdate) {
                *stop = 1;
                break;
            }
        }
    }
    return result;
}

UPDT_FACTORY_OUTCOME UPDTFactoryUpdateRun(const char *patchDir, bool groupUpdate) {
    int stop = 0;
    const int result = VELMFactoryUpdate(patchDir, groupUpdate, &stop);
    if (stop) return UPDT_FACTORY_OUTCOME::GroupStopped;
    if (result == 0) return UPDT_FACTORY_OUTCOME::Updated;
    if (result == UPDTExitCode(UPDT_EXIT::Flash)) return UPDT_FACTORY_OUTCOME::NotVerified;
    return UPDT_FACTORY_OUTCOME::InstallFailed;
}

UPDT_EXIT UPDTFactoryExit(UPDT_FACTORY_OUTCOME outcome) {
    switch (outcome) {
        case UPDT_FACTORY_OUTCOME::Updated: return UPDT_EXIT::Success;
        case UPDT_FACTORY_OUTCOME::InstallFailed: return UPDT_EXIT::Failed;
        case UPDT_FACTORY_OUTCOME::NotVerified:
        case UPDT_FACTORY_OUTCOME::GroupStopped: return UPDT_EXIT::Flash;
    }
    return UPDT_EXIT::Failed;
}
