// Storage scenarios in the simulated appliance.
#include <chrono>

#include "device_scenario.h"

namespace storage {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Builds the appliance, writes the patch files, makes the directories and limits the free space,
// then runs the updater while watching its events and reads back what it left. A set-up failure
// returns before the run with only `error` set and exitCode at -1.
Outcome RunSimulated(const Setup &setup) {
    Outcome outcome;
    auto start = Clock::now();
    // The run's pauses (one before each verification of the boot partition) return at once.
    appliance::Config config = setup.config;
    config.instantPauses = true;
    auto app = appliance::Appliance::Create(config);
    if (!app) return outcome.error = "appliance: " + appliance::Appliance::CreateError(), outcome;
    auto files = PatchFiles(setup);
    // A failure to make the patch directory is reported as "cannot build the patch" as well.
    if (!files || !app->MakeDirs(setup.patchDir)) return outcome.error = "cannot build the patch", outcome;
    for (const appliance::PatchFile &f : *files)
        if (!app->WriteFile(setup.patchDir + "/" + f.name, f.content, f.mode))
            return outcome.error = "cannot write " + f.name, outcome;
    for (const std::string &dir : setup.directories)
        if (!app->MakeDirs(dir)) return outcome.error = "cannot make " + dir, outcome;
    if (setup.volume1FreeKiB && !app->SetAvailableKiB("/volume1", *setup.volume1FreeKiB))
        return outcome.error = "cannot limit the free space", outcome;

    // Watched: every status record is an event ("status " and the file's bytes, the record first).
    std::vector<std::string> argv{setup.patchDir + "/updater"};
    // argv[0] is the updater inside the patch directory, and the scenario's arguments follow it.
    argv.insert(argv.end(), setup.args.begin(), setup.args.end());
    appliance::RunOptions options;
    options.cwd = setup.cwd.empty() ? setup.patchDir : setup.cwd;
    appliance::RunResult r = app->Run(argv, options, appliance::WatchOptions{});
    outcome.exitCode = r.exitCode;
    std::string records;
    for (const std::string &e : r.events)
        if (e.rfind("status ", 0) == 0) records += e.substr(7) + "\n";
    outcome.records = SplitRecords(records);

    for (const std::string &name : app->ListPartition("/dev/velmboot2").value_or(std::vector<std::string>{}))
        if (name != "lost+found") outcome.boot[name] = app->ReadPartitionFile("/dev/velmboot2", "/" + name).value_or("<unreadable>");
    // Volume and system paths are both read through the appliance's own file view, so unlike the
    // machine run there is no guest-side copy.
    std::vector<std::string> paths = setup.volumePaths;
    paths.insert(paths.end(), setup.systemPaths.begin(), setup.systemPaths.end());
    for (const std::string &path : paths) {
        auto st = app->Stat(path, false);
        outcome.volume[path] = !st ? "<missing>" : S_ISDIR(st->st_mode) ? "<directory>" : app->ReadFile(path).value_or("<unreadable>");
    }
    for (const std::string &path : setup.factoryPaths)
        outcome.factory[path] = app->ReadPartitionFile("/dev/velmboot1", path).value_or("<missing>");
    outcome.syslog = app->Syslog();
    outcome.installFlag = app->InstallFlagWrites();
    outcome.biosRequests = app->BiosRequests();
    // An unreadable /proc/mounts reads as empty, which counts as nothing left mounted.
    outcome.bootMountLeft = app->ReadFile("/proc/mounts").value_or("").find(" /tmp/bootmnt ") != std::string::npos;
    // No FAT check is run here; the test compares fatCheck only for the machine kind.
    outcome.fatCheck = "not checked";
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return outcome;
}

}  // namespace storage
