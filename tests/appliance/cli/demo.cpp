// The demo: creates an appliance with an installed system, writes a patch for
// it and runs the patch's updater as the upgrade machinery would: the pre-check
// and the pre-hooks, then the update run from the patch directory with its
// status records as the progress viewer shows them, the log, the result and the boot and factory
// partitions before and after; then the modes that are called on their own.
#include "demo.h"

#include <cstdio>
#include <string>

#include "appliance.h"
#include "installed.h"
#include "patch.h"
#include "platform/boot/checksum.h"

namespace appliance {
namespace {

constexpr const char kPatchDir[] = "/volume1/upd@te";

void Title(const std::string &text) { std::printf("\n=== %s\n", text.c_str()); }

void ShowPartition(Appliance &app, const char *device, const char *dir) {
    auto names = app.ListPartition(device, dir);
    std::printf("%s %s:", device, dir);
    if (!names) std::printf(" <unreadable>");
    for (const std::string &n : names.value_or(std::vector<std::string>{})) std::printf(" %s", n.c_str());
    std::printf("\n");
    std::string list = std::string(dir) == "/" ? std::string(VELM_CHECKSUM_LIST) : std::string(dir) + "/" + VELM_CHECKSUM_LIST;
    if (auto text = app.ReadPartitionFile(device, list)) std::printf("%s %s:\n%s", device, list.c_str(), text->c_str());
}

void ShowDir(Appliance &app, const char *dir) {
    for (const std::string &n : app.ListDir(dir).value_or(std::vector<std::string>{})) std::printf(" %s", n.c_str());
    std::printf("\n");
}

void ShowFile(Appliance &app, const char *path) {
    auto text = app.ReadFile(path);
    std::printf("%s: %s\n", path, text ? ("\"" + *text + "\"").c_str() : "<missing>");
}

int RunMode(Appliance &app, const char *title, const std::vector<std::string> &args) {
    Title(std::string(title) + ": updater");
    for (const std::string &a : args) std::printf(" %s", a.c_str());
    std::printf("\n");
    std::string last = "<none>";
    RunOptions options;
    options.cwd = kPatchDir;
    options.onTick = [&] {
        std::string now = app.ReadFile("/tmp/update.progress").value_or("<none>");
        if (now != last) std::printf("  status: \"%s\"\n", now.c_str());
        last = now;
    };
    std::vector<std::string> argv{std::string(kPatchDir) + "/updater"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = app.Run(argv, options);
    options.onTick();
    if (!r.out.empty()) std::printf("  stdout:\n%s", r.out.c_str());
    if (!r.err.empty()) std::printf("  stderr:\n%s", r.err.c_str());
    std::printf("  exit code: %d\n", r.exitCode);
    return r.exitCode;
}

// The update run as the upgrade machinery starts it, with the progress viewer
// "updwatch" following it on the caller's terminal.
int RunUpdateWatched(Appliance &app) {
    Title("Update run: updater, followed live by updwatch");
    if (!app.CopyIn(UPDWATCH_BINARY, "/usr/bin/updwatch")) {
        std::printf("  cannot copy updwatch into the appliance\n");
        return -1;
    }
    std::fflush(stdout);
    const char script[] =
        "/usr/bin/updwatch & w=$!\n"
        "\"$0\"; u=$?\n"
        "wait $w; v=$?\n"
        "echo \"  updater exit code: $u, updwatch exit code: $v\"\n"
        "exit $u\n";
    RunOptions options;
    options.cwd = kPatchDir;
    options.inheritStdio = true;
    RunResult r = app.Run({"/bin/sh", "-c", script, std::string(kPatchDir) + "/updater"}, options);
    return r.exitCode;
}

}  // namespace

int RunDemo() {
    Title("Creating an appliance with an installed system");
    auto app = Appliance::Create(UpgradeableSystem());
    if (!app) {
        std::fprintf(stderr, "demo: %s\n", Appliance::CreateError().c_str());
        return 1;
    }
    ShowFile(*app, "/etc.defaults/VERSION");
    if (!WritePatch(*app, kPatchDir, UpgradePatch())) {
        std::fprintf(stderr, "demo: cannot write the patch\n");
        return 1;
    }
    Title("Patch unpacked by the upgrade machinery in " + std::string(kPatchDir));
    ShowDir(*app, kPatchDir);
    ShowFile(*app, "/volume1/upd@te/VERSION");
    ShowFile(*app, "/volume1/upd@te/checksum.velm");

    Title("Boot and factory partitions before");
    ShowPartition(*app, "/dev/velmboot2", "/");
    ShowPartition(*app, "/dev/velmboot1", "/");
    ShowPartition(*app, "/dev/velmboot1", "/EFI/boot");

    // What the upgrade machinery asks before an update.
    RunMode(*app, "Help", {"-h"});
    RunMode(*app, "Pre-check", {"-p"});
    ShowFile(*app, "/tmp/customized_reason");
    RunMode(*app, "Pre-update hooks", {"-k", "pre"});

    // The update itself: the patch's own updater, started from the patch directory.
    int result = RunUpdateWatched(*app);
    Title(std::string("Update run ") + (result == 0 ? "succeeded" : "failed"));
    ShowFile(*app, "/tmp/update.progress");
    ShowFile(*app, "/tmp/update.message");
    ShowFile(*app, "/var/log/velmupdate.log");
    std::printf("/volume1:");
    ShowDir(*app, "/volume1");
    ShowFile(*app, "/volume1/checksum.velm");
    std::printf("install flag writes: \"%s\"\n", app->InstallFlagWrites().c_str());
    std::printf("BIOS requests: %zu, serial bytes: %zu\n", app->BiosRequests().size(), app->SerialBytes().size());
    Title("Syslog of the update");
    for (const SyslogLine &l : app->Syslog()) std::printf("<%d> %s\n", l.priority, l.message.c_str());

    Title("Boot and factory partitions after");
    ShowPartition(*app, "/dev/velmboot2", "/");
    ShowPartition(*app, "/dev/velmboot1", "/");
    ShowPartition(*app, "/dev/velmboot1", "/EFI/boot");

    // The other modes, as the upgrade machinery and the installer call them on their own.
    RunMode(*app, "Post-update hooks", {"-k", "post"});
    RunMode(*app, "Factory partition update", {"-f", kPatchDir});
    RunMode(*app, "BIOS update", {"-b", kPatchDir});
    return 0;
}

}  // namespace appliance
