// Option parsing and the modes that act as soon as their option is reached.
#include "updater/entry/options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "contract/exitcodes.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/hw/hw.h"
#include "updater/base/patchdir.h"
#include "updater/boot/bios.h"
#include "updater/boot/factory.h"
#include "updater/report/status.h"

namespace {
constexpr const char kModule[] = "updater.c";

// Status number written when an option is refused.
constexpr int kRefusedOptionNumber = -21;

// Printed in this order, one per line, after the banner.
constexpr const char *kHelpLines[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to VelmUpgrade.tar, default to mv hda1.tgz to VelmUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
};

// "-b" and "-f" take the patch directory from the second word after the
// program name (argv[2]), whatever the option's own argument is: for
// "updater -b DIR" the two agree, for "updater -x -b DIR" the word is "-b".
void SetPatchDirFromSecondWord(int argc, char *argv[], UPDT_SETTINGS &settings) {
    // With only "updater -b", argc is 2 and the directory becomes the empty string.
    CopyInto(settings.gPatchDir, argc > 2 ? argv[2] : "");
}

}  // namespace

// Records the Analysis phase with -21 in the status record before failing.
UPDT_EXIT UPDTRefusedMode() {
    UPDTSetProgress(UPDT_PHASE::Analysis, kRefusedOptionNumber);
    return UPDT_EXIT::Failed;
}

void UPDTHelpPrint() {
    VELMBannerPrint();
    for (const char *line : kHelpLines) printf("%s\n", line);
    fflush(stdout);
}

UPDT_EXIT UPDTBiosMode(const UPDT_SETTINGS &settings) {
    char patchDir[kUpdtPatchPathSize];
    if (!UPDTPatchDirEnter(settings.gPatchDir, patchDir)) return UPDT_EXIT::Chdir;
    // Any result but Failed, including an already current BIOS, counts as success.
    if (UPDTBiosUpgrade(patchDir) != UPDT_BIOS_RESULT::Failed) return UPDT_EXIT::Success;
    VLOG("fail to upgrade BIOS");
    // A failed rollback is only logged; the exit stays Flash.
    if (!UPDTBiosRollback()) VLOG("fail to rollback bios");
    return UPDT_EXIT::Flash;
}

UPDT_EXIT UPDTFactoryMode(const UPDT_SETTINGS &settings) {
    char patchDir[kUpdtPatchPathSize];
    if (!UPDTPatchDirEnter(settings.gPatchDir, patchDir)) return UPDT_EXIT::Chdir;
    // Chdir when the directory cannot be entered; otherwise UPDTFactoryExit maps the update's
    // result.
    return UPDTFactoryExit(UPDTFactoryUpdateRun(patchDir, settings.gGroupUpdate));
}

UPDT_RUN_CONTEXT UPDTRunContextMake(const UPDT_SETTINGS &settings, const UPDT_OPTIONS &options) {
    UPDT_RUN_CONTEXT context{};
    // Same sizes, and the settings' buffers are always terminated.
    static_assert(sizeof context.patchDir == sizeof settings.gPatchDir);
    static_assert(sizeof context.volume == sizeof settings.gVolume);
    // The static_asserts guarantee equal sizes, so copying the whole buffer copies its terminator
    // too.
    memcpy(context.patchDir, settings.gPatchDir, sizeof context.patchDir);
    memcpy(context.volume, settings.gVolume, sizeof context.volume);
    context.groupUpdate = settings.gGroupUpdate;
    context.networkInstall = settings.gNetworkInstall;
    context.emmcBoot = settings.gEmmcBoot;
    context.bootPartitions = settings.gBootPartitions;
    context.smallUpdate = options.smallUpdate;
    context.extractImage = options.extractImage;
    // "-s" selects DoneAlt as the final phase, and every other run finishes with Done.
    context.finish = options.alternateFinish ? UPDT_PHASE::DoneAlt : UPDT_PHASE::Done;
    return context;
}

UPDT_INVOCATION UPDTOptionsParse(int argc, char *argv[], const UPDT_SETTINGS &startUp) {
    // Starts from a copy of the start-up settings, so the caller's settings stay unchanged.
    UPDT_INVOCATION invocation{UPDT_MODE::Run, UPDT_OPTIONS{}, startUp};
    UPDT_SETTINGS &settings = invocation.settings;
    UPDT_OPTIONS *options = &invocation.options;
    // Ends parsing with a mode that ends the program.
    auto end = [&invocation](UPDT_MODE mode) {
        invocation.mode = mode;
        return invocation;
    };
    int option;
    // Options act in command-line order: with eMMC boot, "-v /volume2 -g" ends with "/tmp", while
    // "-g -v /volume2" ends with "/volume2"; among "-v", "-r" and "-d", the last one sets the
    // volume.
    while ((option = getopt(argc, argv, kUpdtOptionString)) != -1) {
        switch (option) {
        case 'h':
            return end(UPDT_MODE::Help);
        case 'g':
            settings.gGroupUpdate = true;
            if (settings.gEmmcBoot) CopyInto(settings.gVolume, "/tmp");
            break;
        case 'x':
            options->extractImage = true;
            break;
        case 's':
            options->alternateFinish = true;
            break;
        case 'p':
            CopyInto(settings.gSelfPath, argv[0]);
            options->preCheck = true;
            break;
        case 'v':
            CopyInto(settings.gVolume, optarg);
            break;
        case 'r':
            CopyInto(settings.gVolume, optarg);
            options->smallUpdate = true;
            break;
        case 'd':
            CopyInto(settings.gVolume, optarg);
            options->diskCheck = true;
            break;
        case 'a':
            CopyInto(options->recoveryRoot, optarg);
            options->recoverCheck = true;
            break;
        // The option string gives "-f" and "-b" an argument, so getopt consumes it, but the
        // directory comes from argv[2]; parsing ends here and later options are ignored.
        case 'f':
            SetPatchDirFromSecondWord(argc, argv, settings);
            return end(UPDT_MODE::Factory);
        case 'b':
            SetPatchDirFromSecondWord(argc, argv, settings);
            return end(UPDT_MODE::Bios);
        case 'k':
            if (strcmp(optarg, "pre") == 0) {
                options->preHooks = true;
            } else if (strcmp(optarg, "post") == 0) {
                options->postHooks = true;
            } else {
                VLOG("updater: invalid option for -k [pre/post]");
                return end(UPDT_MODE::Refused);
            }
            break;
        case 'l':
            // An empty "-l" argument keeps the start-up language.
            if (optarg[0] != '\0') CopyInto(settings.gLanguage, optarg);
            break;
        default:
            // getopt returns '?' both for an unknown option and for a missing argument, so the log
            // shows '?' and not the letter.
            VLOG("updater: invalid option [%c]", option);
            return end(UPDT_MODE::Refused);
        }
    }
    // Every other mode is decided on these options; the update run works in this directory.
    UPDTPatchDirLocate(argc > 0 ? argv[0] : "", settings.gVolume, settings.gPatchDir);
    // Reached only after getopt has consumed every option; with argc 0 the patch directory is
    // located from an empty program name.
    return invocation;
}
