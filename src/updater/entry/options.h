// Command line of the program: the options of one invocation, their parsing
// into the settings and the mode it asks for, and the entries of the modes
// that end the program at once ("-h", "-b", "-f", a refused option).
#pragma once

#include "contract/exitcodes.h"
#include "updater/entry/settings.h"

/// Options of one invocation (the settings hold the rest).
struct UPDT_OPTIONS {
    bool smallUpdate;      ///< "-r"
    bool extractImage;     ///< "-x"
    bool alternateFinish;  ///< "-s"
    bool diskCheck;        ///< "-d"
    bool recoverCheck;     ///< "-a"
    char recoveryRoot[32]; ///< "-a" argument
    bool preCheck;         ///< "-p"
    bool preHooks;         ///< "-k pre"
    bool postHooks;        ///< "-k post"
};

/// The option string of the command line.
inline constexpr char kUpdtOptionString[] = "hgxspv:r:d:a:f:b:k:l:";

/// What the command line asks for. Parsing stops at the first option that ends the program.
enum class UPDT_MODE {
    Run,      ///< the options are parsed: the entry point dispatches on them
    Help,     ///< "-h"
    Refused,  ///< an unknown option, or "-k" with a value other than "pre" or "post"
    Factory,  ///< "-f"
    Bios,     ///< "-b"
};

/// What one command line asks for: the mode, the options and the settings.
struct UPDT_INVOCATION {
    UPDT_MODE mode;
    UPDT_OPTIONS options;
    UPDT_SETTINGS settings;
};

/// Parses argv, starting from the start-up settings, and returns the mode, the
/// options and the settings; nothing is run here. When parsing ends in the Run
/// mode, settings.gPatchDir holds the patch directory of the program named by
/// argv[0] (see patchdir.h).
UPDT_INVOCATION UPDTOptionsParse(int argc, char *argv[], const UPDT_SETTINGS &startUp);

/// A refused option: writes the status record and returns Failed (the process exits 255).
UPDT_EXIT UPDTRefusedMode();

/// Prints the banner line and the help text on standard output.
void UPDTHelpPrint();

/// "-b": enters the patch directory that parsing took from the second
/// command-line word, updates the BIOS and rolls it back on failure.
/// 0; 3 no directory; 21 failed.
UPDT_EXIT UPDTBiosMode(const UPDT_SETTINGS &settings);

/// "-f": enters the patch directory that parsing took from the second
/// command-line word and updates the factory partition. 3 no directory,
/// else the update's result (0, 21, or Failed).
UPDT_EXIT UPDTFactoryMode(const UPDT_SETTINGS &settings);

/// The context of an update run with these settings and options.
UPDT_RUN_CONTEXT UPDTRunContextMake(const UPDT_SETTINGS &settings, const UPDT_OPTIONS &options);
