// Command line of the program: the options of one invocation, their parsing
// into the global settings, and the modes that act at once ("-h", "-b", "-f").
#pragma once

/// Options of one invocation (the global settings hold the rest).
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

/// Parses argv into options and the global settings. Returns true when the
/// program ends now ("-h", "-b", "-f" or a refused option) with *exitCode set.
bool UPDTOptionsParse(int argc, char *argv[], UPDT_OPTIONS *options, int *exitCode);

/// Prints the banner line and the help text on standard output.
void UPDTHelpPrint();

/// "-b": enters the second command-line word, updates the BIOS and rolls it
/// back on failure. 0; 3 no directory; 21 failed.
int UPDTBiosMode(int argc, char *argv[]);

/// "-f": enters the second command-line word and updates the factory
/// partition. 3 no directory, else the update's result.
int UPDTFactoryMode(int argc, char *argv[]);
