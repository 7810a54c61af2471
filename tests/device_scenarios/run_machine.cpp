// Storage scenarios in the virtual machine: the patch is on the volume's image
// before the machine starts, the run's traces come back through /out, and the
// partitions are read on the host from the images.
#include <chrono>
#include <sstream>

#include "platform/proc/shellquote.h"
#include "device_scenario.h"
#include "vm_appliance.h"

namespace storage {
namespace {

using Clock = std::chrono::steady_clock;


// Every path and argument written into the guest script passes through this, so blanks or quotes
// in them stay one shell word.
std::string Quote(const std::string &text) { return ShellQuote(text.c_str()); }

}  // namespace

// Works on a copy of the config: the patch files are added to /volume1's image before the machine
// is created. A shell script then prepares the volume, runs the updater and collects system paths
// under /out, and afterwards the partitions are read on the host. A failure before the run only
// sets `error`, leaving exitCode at -1.
Outcome RunMachine(const Setup &setup) {
    Outcome outcome;
    auto start = Clock::now();
    appliance::Config config = setup.config;
    appliance::VolumeSpec *volume1 = nullptr;
    // If several volume specs name "/volume1", the last one gets the patch.
    for (appliance::VolumeSpec &v : config.volumes)
        if (v.path == "/volume1") volume1 = &v;
    const std::string inVolume = "/volume1/";
    // For example, "/volume1/upd@te" gives the relative directory "upd@te", so the updater lands
    // at "upd@te/updater" on the volume's image.
    if (!volume1 || setup.patchDir.rfind(inVolume, 0) != 0)
        return outcome.error = "the machine takes the patch from a directory on /volume1", outcome;
    auto files = PatchFiles(setup);
    if (!files) return outcome.error = "cannot build the patch", outcome;
    const std::string relative = setup.patchDir.substr(inVolume.size());
    // This must happen before Create, because the machine's images are made from the config.
    for (const appliance::PatchFile &f : *files) volume1->files.push_back({relative + "/" + f.name, f.content, f.mode});

    std::string error;
    auto app = vm::VmAppliance::Create(config, error);
    if (!app) return outcome.error = error, outcome;
    std::string script;
    for (const std::string &dir : setup.directories) script += "mkdir -p " + Quote(dir) + "\n";
    // A failed adjust_free does not stop the script; it leaves a SETUP marker that fails the
    // scenario after the run.
    if (setup.volume1FreeKiB)
        script += "adjust_free /volume1 " + std::to_string(*setup.volume1FreeKiB) + " || echo '@@SETUP free failed'\n";
    // run_traced takes the working directory (cwd, or the patch directory when cwd is empty), then
    // the updater's path, then the arguments.
    script += "run_traced " + Quote(setup.cwd.empty() ? setup.patchDir : setup.cwd) + " " +
              Quote(setup.patchDir + "/updater");
    for (const std::string &a : setup.args) script += " " + Quote(a);
    script += "\n";
    // Paths outside the volumes live in the guest's memory: read there. The volume's paths
    // are read on the host from its image.
    const std::vector<std::string> &paths = setup.systemPaths;
    // For each path, the script copies a file to /out/volume<path>; otherwise it writes
    // "<directory>" or "<missing>" to a ".state" file beside it, with echo's trailing newline.
    for (const std::string &path : paths)
        script += "p=" + Quote(path) + "; o=/out/volume$p; mkdir -p \"${o%/*}\"\n"
                  "if [ -d \"$p\" ]; then echo '<directory>' > \"$o.state\"; elif [ -e \"$p\" ]; then cp \"$p\" \"$o\"; "
                  "else echo '<missing>' > \"$o.state\"; fi\n";
    vm::Result r = app->Run(script);
    outcome.console = r.console;
    // A missing "exit" entry means the traced run never reported its exit code.
    if (!r.done || !r.out.count("exit")) {
        outcome.error = "machine: " + r.error + (r.out.count("exit") ? "" : " (no exit code)");
        return outcome;
    }
    // Any SETUP marker other than "done" fails the scenario.
    for (const std::string &marker : r.Markers("SETUP"))
        if (marker != "done") return outcome.error = "machine set-up: " + marker, outcome;
    outcome.exitCode = std::stoi(r.out["exit"]);
    outcome.records = SplitRecords(r.out["records"]);
    for (const std::string &name : app->ListPartition("/dev/velmboot2").value_or(std::vector<std::string>{}))
        if (name != "lost+found") outcome.boot[name] = app->ReadPartitionFile("/dev/velmboot2", "/" + name).value_or("<unreadable>");
    // The copied content comes first, then the state text without echo's newline, and otherwise
    // "<unreadable>".
    for (const std::string &path : paths) {
        const std::string key = "volume" + path;
        if (r.out.count(key)) outcome.volume[path] = r.out[key];
        else if (r.out.count(key + ".state")) outcome.volume[path] = r.out[key + ".state"].substr(0, r.out[key + ".state"].size() - 1);
        else outcome.volume[path] = "<unreadable>";
    }
    for (const std::string &path : setup.volumePaths) {
        // For example, "/volume1/velmb@ckup" is looked up as "velmb@ckup" in the volume's image; a
        // path not under /volume1 is passed unchanged.
        const std::string relative = path.rfind(inVolume, 0) == 0 ? path.substr(inVolume.size()) : path;
        auto type = app->FileType("/volume1", relative);
        outcome.volume[path] = !type                ? "<missing>"
                               : *type == "directory" ? "<directory>"
                                                      : app->ReadPartitionFile("/volume1", relative).value_or("<unreadable>");
    }
    for (const std::string &path : setup.factoryPaths)
        outcome.factory[path] = app->ReadPartitionFile("/dev/velmboot1", path).value_or("<missing>");
    outcome.syslog = app->Syslog();
    outcome.installFlag = r.out["install_flag"];
    // "REQUEST HEX-MESSAGE" per line.
    std::istringstream requests(r.out["bios_requests"]);
    // Eight hex digits of request, a blank, then one hex pair per byte from column 9 on; for
    // example, "C0044BDA 0102" gives request 0xC0044BDA and message bytes 1 and 2. An odd trailing
    // digit is ignored.
    for (std::string line; std::getline(requests, line);) {
        appliance::BiosRequest request;
        request.request = static_cast<uint32_t>(std::stoul(line.substr(0, 8), nullptr, 16));
        for (size_t i = 9; i + 1 < line.size(); i += 2)
            request.message.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
        outcome.biosRequests.push_back(request);
    }
    // The blanks around the mount point keep a longer path such as "/tmp/bootmnt2" from matching.
    outcome.bootMountLeft = r.out["mounts"].find(" /tmp/bootmnt ") != std::string::npos;
    // fsck.vfat runs only when the config has a factory partition.
    outcome.fatCheck = setup.config.factoryPartition ? app->CheckFileSystem("/dev/velmboot1") : "no factory partition";
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return outcome;
}

}  // namespace storage
