// Entry point: start-up, options, the installer-ramdisk test and the dispatch
// to one run mode, whose result becomes the exit status. The settings live
// here, by value, and go down as arguments and the run's context.

#include <signal.h>
#include <sys/stat.h>

#include <cstring>

#include "contract/paths.h"
#include "platform/boot/bootlock.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/fs/fs.h"
#include "platform/fs/scratchdir.h"
#include "platform/hw/hw.h"
#include "updater/base/patchdir.h"
#include "updater/checks/diskcheck.h"
#include "updater/checks/precheck.h"
#include "updater/checks/recover.h"
#include "updater/entry/options.h"
#include "updater/report/status.h"
#include "updater/run/run.h"
#include "updater/shell/shell.h"
#include "updater/upkeep/hooks.h"

namespace {
constexpr const char kModule[] = "updater.c";

constexpr const char kDisableNcqScript[] = "/usr/velm/etc/rc.d/J30DisableNCQ.sh";


// The program exists to run children and judge how they ended: a SIGCHLD ignored by
// its parent (inherited across exec) would let the kernel reap them unseen.
void WaitForOwnChildren() {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    if (sigaction(SIGCHLD, &standard, nullptr) != 0) VLOG("failed to reset SIGCHLD [%m]");
}

UPDT_SETTINGS StartUp() {
    WaitForOwnChildren();
    UPDT_SETTINGS settings{};
    // Always true on this platform; the update run's flash step takes the boot-partition form then.
    settings.gBootPartitions = VELMBootPartitionsExist() != 0;
    settings.gEmmcBoot = VELMConfIsYes("support_emmc_boot");
    VLOG("Start of the updater...");
    UPDTLog("Start of the update...");
    CopyInto(settings.gLanguage, "enu");
    CopyInto(settings.gVolume, "/volume1");
    return settings;
}

// The installer ramdisk has no "/initrd"; there the disks' NCQ is switched off first.
bool DetectNetworkInstall() {
    if (VELMPathExists(UPDT_INITRD_PATH)) return false;
    // A fixed path: the command line is the path alone.
    if (VELMPathExists(kDisableNcqScript) && UPDTShellRun(kDisableNcqScript).ok()) VLOG("Disable NCQ done");
    return true;
}

UPDT_EXIT Dispatch(const UPDT_OPTIONS &options, const UPDT_SETTINGS &settings) {
    if (options.diskCheck) {
        if (settings.gNetworkInstall) return UPDTDiskVersionCheck(settings.gVolume);
        VLOG("Bad parameters: is network install: %d", settings.gNetworkInstall ? 1 : 0);
        return UPDT_EXIT::Failed;
    }
    if (options.recoverCheck) return UPDTRecoverPatchCheck(options.recoveryRoot);
    if (!settings.gNetworkInstall) {
        if (options.preCheck) {
            // The patch lies where the update run finds it, by the program's first word.
            char patchDir[kUpdtPatchDirSize];
            UPDTPatchDirLocate(settings.gSelfPath, settings.gVolume, patchDir);
            return UPDTPreCheck(patchDir, settings.gLanguage);
        }
        if (options.preHooks) return UPDTHookExit(UPDTHookExecute(UPDT_HOOK_PRE));
        if (options.postHooks) return UPDTHookExit(UPDTHookExecute(UPDT_HOOK_POST));
    }
    return UPDTUpdateRun(UPDTRunContextMake(settings, options));
}

// The mode the command line asks for, to its exit code.
UPDT_EXIT RunMode(UPDT_INVOCATION &invocation) {
    switch (invocation.mode) {
    case UPDT_MODE::Help:
        UPDTHelpPrint();
        return UPDT_EXIT::Success;
    case UPDT_MODE::Refused:
        return UPDTRefusedMode();
    case UPDT_MODE::Factory:
        return UPDTFactoryMode(invocation.settings);
    case UPDT_MODE::Bios:
        return UPDTBiosMode(invocation.settings);
    case UPDT_MODE::Run:
        break;
    }
    invocation.settings.gNetworkInstall = DetectNetworkInstall();
    return Dispatch(invocation.options, invocation.settings);
}
}  // namespace

int main(int argc, char *argv[]) {
    // Before anything is created: nothing the program makes is writable by others,
    // whatever umask the caller left.
    umask(022);
    // Every scratch file of every mode lives in one private directory, gone at the end.
    ScratchScope scratch;
    UPDT_INVOCATION invocation = UPDTOptionsParse(argc, argv, StartUp());
    return UPDTExitCode(RunMode(invocation));
}
