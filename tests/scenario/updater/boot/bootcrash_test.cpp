// A full update run killed with SIGKILL at each moment where it changes or flushes the boot
// partition or its backup, then run again: every later run ends with the boot
// partition verifying and entirely old or entirely new, nothing mounted, the boot
// semaphore free and the install count balanced.
#include <iostream>
#include <sstream>
#include <string>

#include "support/boot_state.h"
#include "support/crash_points.h"
#include "fixture.h"
#include "installed.h"
#include "patch.h"

namespace {

constexpr const char kPatchDir[] = "/volume1/upd@te";
constexpr const char kUpdater[] = "/volume1/upd@te/updater";
// A directory in the root image's place makes the hand-over fail after the flash step:
// the run ends with 26 on the cleanup route, which rolls the boot partition back.
constexpr const char kHandOverBlocker[] = "/volume1/VelmUpgrade.tar.gz";

using crashpoints::CrashPoint;

class BootCrashTest : public ApplianceTest, public ::testing::WithParamInterface<CrashPoint> {
protected:
    appliance::PatchSpec patch = Patch();

    static appliance::PatchSpec Patch() {
        return appliance::UpgradePatch();
    }

    void StartUpdate(const CrashPoint &point) {
        config = appliance::UpgradeableSystem();
        config.instantPauses = true;  // every run pauses before its verification
        if (point.staleRootImage) config.bootPartition->files.push_back({crashpoints::kStaleRootImage, "old root image\n"});
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(WriteUpdate(patch));
        oldBoot = bootstate::ReadBoot(*app);
    }

    // Writes the patch afresh (a run may have handed its root image over) with the updater.
    void WriteUpdate(const appliance::PatchSpec &p) {
        ASSERT_TRUE(app->Remove(kPatchDir));
        ASSERT_TRUE(appliance::WritePatch(*app, kPatchDir, p));
    }

    // Makes the next runs fail after the flash step (26) or lets them through.
    void FailHandOver(bool fail) {
        if (fail) {
            ASSERT_TRUE(app->MakeDirs(kHandOverBlocker));
            // Too little room to decompress: the image is moved into the blocker's place.
            ASSERT_TRUE(app->SetAvailableKiB("/volume1", 8 * 1024));
        } else {
            ASSERT_TRUE(app->Remove(kHandOverBlocker));
        }
    }

    appliance::RunResult RunUpdate(const std::string &killAt = "", int occurrence = 1) {
        appliance::RunOptions options;
        options.cwd = kPatchDir;
        return app->Run({kUpdater}, options, appliance::WatchOptions{killAt, occurrence});
    }

    // Runs the update to its end and checks what it leaves; returns "exit N, <state>".
    std::string RunToEnd(int expectedCode, const char *expectedState) {
        appliance::RunResult r = RunUpdate();
        std::string state = bootstate::Classify(*app, oldBoot, patch);
        EXPECT_EQ(r.exitCode, expectedCode) << SyslogDump();
        EXPECT_EQ(state, expectedState);
        bootstate::ExpectSettled(*app);
        return "exit " + std::to_string(r.exitCode) + ", " + state;
    }

    bootstate::Files oldBoot;
};

TEST_P(BootCrashTest, RunsAfterAKillEndOldOrNew) {
    const CrashPoint &point = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartUpdate(point));
    if (point.failingRun) {
        ASSERT_NO_FATAL_FAILURE(FailHandOver(true));
    }

    appliance::RunResult killed = RunUpdate(point.event, point.occurrence);
    std::string events;
    for (const std::string &e : killed.events) events += "  " + e + "\n";
    // The guard against a point that vanished: its event must have happened and killed the run.
    ASSERT_TRUE(killed.killedAtPoint) << "no event matched " << point.event << "; events:\n" << events;
    const std::string afterKill = bootstate::Describe(*app, oldBoot, patch);
    EXPECT_EQ(afterKill, point.afterKill);

    // The same update again, failing when the runs after the kill are to fail.
    std::string row = std::string(point.label) + " | " + afterKill + " | same update: ";
    if (point.failingAfter && !point.failingRun) {
        ASSERT_NO_FATAL_FAILURE(FailHandOver(true));
    }
    ASSERT_NO_FATAL_FAILURE(WriteUpdate(patch));
    row += point.failingAfter ? RunToEnd(26, "old") : RunToEnd(0, "new");
    EXPECT_FALSE(app->Exists(bootstate::kBackupDir));
    if (point.failingAfter) {
        // A failing install (the patch's list lacks the ramdisk), then a good update.
        ASSERT_NO_FATAL_FAILURE(WriteUpdate(patch));
        std::string list = app->ReadFile(std::string(kPatchDir) + "/checksum.velm").value_or("");
        std::string kept;
        std::istringstream lines(list);
        for (std::string line; std::getline(lines, line);)
            if (line.find(" rd.gz ") == std::string::npos) kept += line + "\n";
        ASSERT_NE(kept, list);
        ASSERT_TRUE(app->WriteFile(std::string(kPatchDir) + "/checksum.velm", kept));
        row += "; failing install: " + RunToEnd(16, "old");
        ASSERT_NO_FATAL_FAILURE(FailHandOver(false));
        ASSERT_NO_FATAL_FAILURE(WriteUpdate(patch));
        row += "; good update: " + RunToEnd(0, "new");
    }
    std::cout << "[ crash point ] " << row << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Points, BootCrashTest, ::testing::ValuesIn(crashpoints::kPoints),
                         [](const ::testing::TestParamInfo<CrashPoint> &info) { return crashpoints::TestName(info.param); });

}  // namespace
