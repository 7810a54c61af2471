// The exit codes of the updater and what each means. WARNING: these numbers
// are interface: the appliance's upgrade machinery and user interface act on
// them, and every failing update run writes the negated code into its final
// status record. Never renumber them. The table of meanings below is the one
// that updwatch shows and that the README and updater(8) are checked against.
#pragma once

#include <string_view>

#include "contract/phase.h"

/// The exit code of a program step; the process exits with its number.
enum class UPDT_EXIT : int {
    Success = 0,            ///< the step or mode succeeded
    Failed = -1,            ///< a refused option, or a check mode that failed: the process exits 255
    OpenCwd = 1,            ///< update run: the current directory cannot be opened
    RestoreDir = 2,         ///< update run: the saved working directory cannot be restored
    Chdir = 3,              ///< update run, -b, -f: the patch directory cannot be entered
    MountRoot = 5,          ///< the disk's root partition cannot be mounted at "/tmpRoot"
    SysVersion = 6,         ///< a version key of the installed system is missing or invalid
    PatchVersion = 7,       ///< the patch's "VERSION" or one of its keys is unusable
    SysUnique = 8,          ///< the installed system's "unique" cannot be read
    PatchUnique = 9,        ///< the patch's "unique" cannot be read
    BuildNotNewer = 10,     ///< the patch's build number is too low
    UniqueMismatch = 12,    ///< the patch is for another model
    GateInternal = 13,      ///< the upgrade gate cannot work
    Backup = 15,            ///< the boot images cannot be backed up
    Capacity = 16,          ///< analysis: not enough capacity
    Install = 16,           ///< the boot images cannot be installed
    BootPatchInfo = 19,     ///< boot-loader script or boot patch information failed
    TooOld = 20,            ///< installed system too old, or unsupported packages enabled
    Flash = 21,             ///< boot/factory partition or BIOS work failed; "-b" failure
    HandOver = 26,          ///< the root image or its checksum line cannot be handed over
    MigrationBackup = 61,   ///< System Migration backup failed on a dual-head system
    PrecheckInform = 62,    ///< "-p": there is something to tell the user
};

/// The number of an exit code: for the process's exit, the status record, a log line,
/// and the interface's functions whose int result is an exit code.
constexpr int UPDTExitCode(UPDT_EXIT code) { return static_cast<int>(code); }
/// The exit status of UPDT_EXIT::Failed as the process ends with it.
inline constexpr int kUpdtExitStatusFailed = 255;

/// One meaning of an exit code: in records of `phase` (a phase letter), or in every phase (0).
struct UPDT_EXIT_MEANING {
    int code;
    char phase;
    const char *text;
};

/// The meaning of every exit code; a code with a phase-specific row lists it before its general row.
inline constexpr UPDT_EXIT_MEANING kUpdtExitMeanings[] = {
    {0, 0, "success"},
    {UPDTExitCode(UPDT_EXIT::OpenCwd), 0, "the current directory cannot be opened"},
    {UPDTExitCode(UPDT_EXIT::RestoreDir), 0, "the saved working directory cannot be restored at the end"},
    {UPDTExitCode(UPDT_EXIT::Chdir), 0, "the patch directory cannot be entered"},
    {UPDTExitCode(UPDT_EXIT::MountRoot), 0, "the disk's root partition cannot be mounted at /tmpRoot"},
    {UPDTExitCode(UPDT_EXIT::SysVersion), 0, "a key of the installed system's version file is missing or the version is invalid"},
    {UPDTExitCode(UPDT_EXIT::PatchVersion), 0, "the patch's VERSION is missing, or a key of it is missing or invalid"},
    {UPDTExitCode(UPDT_EXIT::SysUnique), 0, "the installed system's identity value (unique) cannot be read"},
    {UPDTExitCode(UPDT_EXIT::PatchUnique), 0, "the patch's identity value (unique) cannot be read"},
    {UPDTExitCode(UPDT_EXIT::BuildNotNewer), 0, "the patch's build number is too low for the installed system"},
    {UPDTExitCode(UPDT_EXIT::UniqueMismatch), 0, "identity mismatch: the patch is for another model"},
    {UPDTExitCode(UPDT_EXIT::GateInternal), 0, "the upgrade gate cannot work"},
    {UPDTExitCode(UPDT_EXIT::Backup), 0, "the boot images cannot be backed up"},
    {UPDTExitCode(UPDT_EXIT::Capacity), UPDTPhaseLetter(UPDT_PHASE::Analysis), "not enough capacity on the system partition or the volumes"},
    {UPDTExitCode(UPDT_EXIT::Install), 0, "the boot images cannot be installed"},
    {UPDTExitCode(UPDT_EXIT::BootPatchInfo), 0,
     "the boot-loader script cannot be run, or the boot patch information cannot be built"},
    {UPDTExitCode(UPDT_EXIT::TooOld), 0,
     "the installed system is too old for this patch, or unsupported add-on packages are enabled"},
    {UPDTExitCode(UPDT_EXIT::Flash), UPDTPhaseLetter(UPDT_PHASE::Analysis),
     "an option was refused, or the network-tool archives cannot be removed from the boot partition"},
    {UPDTExitCode(UPDT_EXIT::Flash), 0,
     "the boot partition cannot be mounted, the boot images fail verification, or the factory partition or "
     "BIOS update fails"},
    {UPDTExitCode(UPDT_EXIT::HandOver), 0, "the root image or its checksum line cannot be handed over"},
    {UPDTExitCode(UPDT_EXIT::MigrationBackup), 0, "the System Migration backup fails on a dual-head system"},
    {UPDTExitCode(UPDT_EXIT::PrecheckInform), 0, "-p: there is something to tell the user"},
    {kUpdtExitStatusFailed, 0, "a refused option, or a check mode that failed"},
};

/// What is said of a number that is not in the table.
inline constexpr char kUpdtExitUnknown[] = "not a code of the updater's exit-code table";

/// The meaning of code in a record of phase (its phase-specific row first), or kUpdtExitUnknown.
constexpr const char *UPDTExitCodeMeaning(int code, char phase) {
    for (const UPDT_EXIT_MEANING &row : kUpdtExitMeanings)
        if (row.code == code && (row.phase == 0 || row.phase == phase)) return row.text;
    return kUpdtExitUnknown;
}

static_assert(UPDT_EXIT::Install == UPDT_EXIT::Capacity, "16 has two meanings told apart by the phase");
static_assert(std::string_view(UPDTExitCodeMeaning(UPDTExitCode(UPDT_EXIT::Capacity), UPDTPhaseLetter(UPDT_PHASE::Analysis))) !=
              std::string_view(UPDTExitCodeMeaning(UPDTExitCode(UPDT_EXIT::Install), UPDTPhaseLetter(UPDT_PHASE::Flash))));
