// Storage scenarios described once and run in either kind of appliance: the
// simulated one (namespaces of the host's kernel, FAT through FUSE) and the
// virtual machine (the distribution's kernel, FAT through its vfat driver).
// A scenario is an installed system, a patch, what is done to the volume
// before the run, and the updater's arguments; the outcome is what the run
// left, read the same way for both kinds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "appliance.h"
#include "patch.h"

namespace storage {

enum class Kind { Simulated, Machine };
inline void PrintTo(Kind kind, std::ostream *out) { *out << (kind == Kind::Machine ? "machine" : "simulated"); }

struct Setup {
    appliance::Config config;
    appliance::PatchSpec patch;
    /// Applied to the built patch files before they are written (e.g. a list without a line).
    std::string dropListLineOf;
    std::string patchDir = "/volume1/upd@te";
    std::optional<uint64_t> volume1FreeKiB;   ///< available space on "/volume1" for the run
    std::vector<std::string> directories;     ///< made before the run
    std::vector<std::string> args;            ///< the updater's arguments
    std::string cwd;                          ///< working directory; empty: the patch directory
    /// Paths whose state the outcome reports: "<missing>", "<directory>" or the content.
    std::vector<std::string> volumePaths;
    std::vector<std::string> factoryPaths;    ///< files of the factory partition to report
    std::vector<std::string> systemPaths;     ///< paths outside the volumes whose state the outcome reports
};

struct Outcome {
    std::string error;                        ///< why the scenario could not run; empty when it ran
    int exitCode = -1;
    std::vector<std::string> records;         ///< status records in order ("P:10")
    std::map<std::string, std::string> boot;  ///< files of the boot partition's root, without "lost+found"
    std::map<std::string, std::string> volume;   ///< state of each Setup::volumePaths and systemPaths entry
    std::map<std::string, std::string> factory;  ///< content (or "<missing>") of each Setup::factoryPaths entry
    std::vector<appliance::SyslogLine> syslog;
    std::string installFlag;                  ///< bytes written to the install flag
    std::vector<appliance::BiosRequest> biosRequests;  ///< requests on "/dev/velmbios", in order
    bool bootMountLeft = true;                ///< something still mounted at "/tmp/bootmnt"
    std::string fatCheck;                     ///< machine only: "clean" or fsck.vfat -n's complaint
    std::string console;                      ///< machine only: the console, for failure output
    double seconds = 0;                       ///< the whole scenario, host work included
};

/// True when every line of `files`' "checksum.velm" is the line the checksum tool gives
/// its file (checked on the host: CRC-32, size and sample).
bool VerifiesOnHost(const std::map<std::string, std::string> &files);

/// The status records in a status file's bytes ("%c:%d:" and six blanks each), in order.
std::vector<std::string> SplitRecords(const std::string &bytes);

/// Runs `setup` in an appliance of `kind`.
Outcome Run(Kind kind, const Setup &setup);

/// The patch's files with the updater (when the recipe asks for it) and the list edit applied.
std::optional<std::vector<appliance::PatchFile>> PatchFiles(const Setup &setup);

Outcome RunSimulated(const Setup &setup);
Outcome RunMachine(const Setup &setup);

}  // namespace storage
