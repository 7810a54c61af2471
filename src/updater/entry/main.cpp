// Entry point: start-up, options, the installer-ramdisk test and the dispatch
// to one run mode, whose result becomes the exit status.

#include <cstring>

#include "platform/boot/bootlock.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/fs/fs.h"
#include "platform/hw/hw.h"
#include "updater/checks/diskcheck.h"
#include "updater/checks/precheck.h"
#include "updater/checks/recover.h"
#include "updater/entry/options.h"
#include "updater/base/paths.h"
#include "updater/entry/settings.h"
#include "updater/report/status.h"
#include "updater/run/run.h"
#include "updater/shell/shell.h"
#include "updater/upkeep/hooks.h"

namespace {
constexpr const char kModule[] = "updater.c";

constexpr const char kDisableNcqScript[] = "/usr/velm/etc/rc.d/J30DisableNCQ.sh";

// Kinds of UPDTHookExecute.
constexpr int kHookKindPre = 1;
constexpr int kHookKindPost = 0;

void StartUp() {
    UPDT_SETTINGS &settings = UPDTSettingsMutable();
    settings = UPDT_SETTINGS{};
    // Always true on this platform; the update run asks again where it matters.
    (void)VELMBootPartitionsExist();
    settings.gEmmcBoot = VELMConfIsYes("support_emmc_boot");
    VLOG("Start of the updater...");
    UPDTLog("Start of the update...");
    CopyInto(settings.gLanguage, "enu");
    CopyInto(settings.gVolume, "/volume1");
}

// The installer ramdisk has no "/initrd"; there the disks' NCQ is switched off first.
void DetectNetworkInstall() {
    UPDT_SETTINGS &settings = UPDTSettingsMutable();
    settings.gNetworkInstall = !VELMPathExists(UPDT_INITRD_PATH);
    if (!settings.gNetworkInstall || !VELMPathExists(kDisableNcqScript)) return;
    // A fixed path: the command line is the path alone.
    if (UPDTShellRun(kDisableNcqScript).ok()) VLOG("Disable NCQ done");
}

int Dispatch(const UPDT_OPTIONS &options) {
    const UPDT_SETTINGS &settings = UPDTSettings();
    if (options.diskCheck) {
        if (settings.gNetworkInstall) return UPDTDiskVersionCheck();
        VLOG("Bad parameters: is network install: %d", settings.gNetworkInstall ? 1 : 0);
        return -1;
    }
    if (options.recoverCheck) return UPDTRecoverPatchCheck(options.recoveryRoot);
    if (!settings.gNetworkInstall) {
        if (options.preCheck) return UPDTPreCheck();
        if (options.preHooks) return UPDTHookExecute(kHookKindPre);
        if (options.postHooks) return UPDTHookExecute(kHookKindPost);
    }
    const UPDT_RUN_CONTEXT context =
        UPDTRunContextMake(settings, options.smallUpdate, options.extractImage, options.alternateFinish);
    return UPDTUpdateRun(context);
}
}  // namespace

int main(int argc, char *argv[]) {
    UPDT_OPTIONS options{};
    StartUp();

    switch (UPDTOptionsParse(argc, argv, &options)) {
    case UPDT_MODE::Help:
        UPDTHelpPrint();
        return 0;
    case UPDT_MODE::Refused:
        return UPDTRefusedMode();
    case UPDT_MODE::Factory:
        return UPDTFactoryMode();
    case UPDT_MODE::Bios:
        return UPDTBiosMode();
    case UPDT_MODE::Run:
        break;
    }
    DetectNetworkInstall();
    return Dispatch(options);
}
