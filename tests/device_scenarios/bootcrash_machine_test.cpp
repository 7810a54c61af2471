// The crash-point table of the boot partition update (crash_points.h) in the virtual
// machine: a full update run killed at each point (by the device supervisor, SIGKILL
// to its process group before the point's call happens), the appliance's state
// right after, then in the same machine the same update again (failing, for the points
// whose later runs fail) and, for those, a failing install and a good update. Every later run must end with the
// boot partition verifying and entirely old or entirely new, nothing mounted, the
// semaphore free and the install count balanced; the FAT partition passes fsck.vfat -n.
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/boot_state.h"
#include "support/crash_points.h"
#include "installed.h"
#include "platform/proc/shellquote.h"
#include "device_scenario.h"
#include "vm_appliance.h"

namespace {

using crashpoints::CrashPoint;
using Files = bootstate::Files;

constexpr const char kPatchDir[] = "/volume1/upd@te";

// Guest functions: a fresh copy of the patch, and the appliance's state after a run
// into /out/NAME (the boot files through the mount a killed run left, else through a
// read-only mount of their own; backup, mounts at "/tmp/bootmnt", semaphore, flag).
constexpr const char kFunctions[] = R"SH(
write_update() { rm -rf /volume1/upd@te && cp -a /tmp/pristine /volume1/upd@te; }
snapshot() {
    d=/out/$1; mkdir -p "$d/boot"
    if grep -q '^/dev/velmboot2 /tmp/bootmnt ' /proc/mounts; then src=/tmp/bootmnt; else
        mkdir -p /tmp/look; mount -o ro /dev/velmboot2 /tmp/look; src=/tmp/look; fi
    for f in "$src"/*; do [ "${f##*/}" = lost+found ] || cp "$f" "$d/boot/"; done
    [ "$src" = /tmp/look ] && umount /tmp/look
    if [ -d /volume1/velmb@ckup ]; then echo yes > "$d/backup"; cat /volume1/velmb@ckup/.complete > "$d/complete" 2>/dev/null; fi
    grep -c ' /tmp/bootmnt ' /proc/mounts > "$d/mounted"
    bin/semvalue > "$d/semaphore"
    printf '#' >&4; dd bs=65536 count=1 <&4 2>/dev/null | tr -d '#' >> /tmp/.flag_all; cp /tmp/.flag_all "$d/flag"
    mv /out/exit "$d/exit"
}
)SH";

std::string Quote(const std::string &text) { return ShellQuote(text.c_str()); }

int Number(const std::string &text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }

class BootCrashMachineTest : public ::testing::TestWithParam<CrashPoint> {
protected:
    // The state the guest recorded in /out/NAME, in the words of the simulated table.
    std::string Describe(vm::Result &r, const std::string &name) {
        Files boot;
        const std::string prefix = name + "/boot/";
        for (const auto &[path, content] : r.out)
            if (path.rfind(prefix, 0) == 0) boot[path.substr(prefix.size())] = content;
        std::string partition = bootstate::ClassifyFiles(boot, oldBoot, patch.patch, storage::VerifiesOnHost);
        std::string backup = bootstate::BackupStateOf(r.out.count(name + "/backup") > 0, r.out[name + "/complete"]);
        return bootstate::DescribeParts(partition, backup, Number(r.out[name + "/mounted"]) > 0,
                                        Number(r.out[name + "/semaphore"]),
                                        bootstate::InstallCountOf(r.out[name + "/flag"]));
    }

    // "exit N, <state>" of a run that ended by itself, checked against what it must be.
    std::string RunToEnd(vm::Result &r, const std::string &name, int expectedCode, const char *expectedState) {
        const std::string described = Describe(r, name);
        const std::string state = described.substr(0, described.find(';'));
        int code = Number(r.out[name + "/exit"]);
        EXPECT_EQ(code, expectedCode) << name;
        EXPECT_EQ(state, expectedState) << name;
        // Settled: nothing mounted, the semaphore free, the count balanced.
        EXPECT_NE(described.find("; not mounted; semaphore 1; install count +0"), std::string::npos)
            << name << ": " << described;
        return "exit " + std::to_string(code) + ", " + state;
    }

    storage::Setup patch = UpdateSetup();
    Files oldBoot;

    static storage::Setup UpdateSetup() {
        storage::Setup s;
        s.config = appliance::UpgradeableSystem();
        s.patch = appliance::UpgradePatch();
        return s;
    }
};

TEST_P(BootCrashMachineTest, RunsAfterAKillEndOldOrNew) {
    const CrashPoint &point = GetParam();
    appliance::Config config = patch.config;
    if (point.staleRootImage) config.bootPartition->files.push_back({crashpoints::kStaleRootImage, "old root image\n"});
    for (const appliance::FileSpec &f : config.bootPartition->files) oldBoot[f.path] = f.content;
    auto files = storage::PatchFiles(patch);
    ASSERT_TRUE(files.has_value());
    for (const appliance::PatchFile &f : *files) config.volumes[0].files.push_back({std::string("upd@te/") + f.name, f.content, f.mode});
    std::string error;
    auto app = vm::VmAppliance::Create(config, error);
    ASSERT_NE(app, nullptr) << error;

    const std::string run = "run_traced " + std::string(kPatchDir) + " " + kPatchDir + "/updater\n";
    std::string script = kFunctions;
    script += "cp -a /volume1/upd@te /tmp/pristine\n";
    // A directory in the root image's place and too little room to decompress: the
    // hand-over fails after the flash step and the run rolls the boot partition back.
    const std::string blockHandOver =
        "mkdir -p /volume1/VelmUpgrade.tar.gz && adjust_free /volume1 8192 || echo '@@SETUP blocker failed'\n";
    if (point.failingRun) script += blockHandOver;
    script += "kill_at=" + Quote(point.event) + "\nkill_occurrence=" + std::to_string(point.occurrence) + "\n" + run +
              "kill_at=''\nsnapshot killed\nmv /out/events /out/killed/events\n";
    if (point.failingAfter && !point.failingRun) script += blockHandOver;
    script += "write_update\n" + run + "snapshot same\n";
    if (point.failingAfter) {
        // A failing install (the patch's list lacks the ramdisk), then a good update.
        script += "write_update && grep -v ' rd.gz ' /tmp/pristine/checksum.velm > /volume1/upd@te/checksum.velm\n" + run +
                  "snapshot failing\nrm -rf /volume1/VelmUpgrade.tar.gz\nwrite_update\n" + run + "snapshot good\n";
    }
    vm::Options options;
    options.timeoutSeconds = 240;
    vm::Result r = app->Run(script, {}, options);
    ASSERT_TRUE(r.done) << r.error << "\n" << r.console;
    for (const std::string &marker : r.Markers("SETUP")) ASSERT_EQ(marker, "done") << r.console;

    // The guard against a point that vanished: its event must have happened and killed the run.
    ASSERT_NE(r.out["killed/events"].find("killed\n"), std::string::npos)
        << "no event matched " << point.event << "; events:\n" << r.out["killed/events"];
    const std::string afterKill = Describe(r, "killed");
    EXPECT_EQ(afterKill, point.afterKill);

    std::string row = std::string(point.label) + " | " + afterKill + " | same update: ";
    row += point.failingAfter ? RunToEnd(r, "same", 26, "old") : RunToEnd(r, "same", 0, "new");
    if (point.failingAfter) {
        row += "; failing install: " + RunToEnd(r, "failing", 16, "old");
        row += "; good update: " + RunToEnd(r, "good", 0, "new");
    }
    EXPECT_EQ(app->CheckFileSystem("/dev/velmboot1"), "clean");
    EXPECT_EQ(app->CheckFileSystem("/dev/velmboot2"), "clean");
    std::cout << "[ crash point, machine ] " << row << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Machine, BootCrashMachineTest, ::testing::ValuesIn(crashpoints::kPoints),
                         [](const ::testing::TestParamInfo<CrashPoint> &info) { return crashpoints::TestName(info.param); });

}  // namespace
