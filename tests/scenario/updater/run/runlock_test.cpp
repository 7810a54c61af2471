// Update runs one at a time on the appliance: a second run started while one
// is going waits for it, and a run that dies lets the next one through.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "inside_programs.h"
#include "inside_value.h"
#include "installed.h"
#include "patch.h"
#include "platform/boot/checksum.h"

namespace {

constexpr const char kPatchDir[] = "/volume1/upd@te";
constexpr const char kUpdater[] = "/volume1/upd@te/updater";
constexpr const char kWaiting[] = "another update run holds /run/velmupdate.lock; waiting for it to end";

class RunLockTest : public ApplianceTest {
protected:
    void SetUp() override { config = appliance::UpgradeableSystem(); }

    // Syslog lines of the program's module with `text`.
    int CountLogged(const std::string &text) {
        const std::vector<appliance::SyslogLine> lines = app->Syslog();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const appliance::SyslogLine &line) {
            return line.message.find("updater.c:") != std::string::npos && line.message.find(text) != std::string::npos;
        }));
    }
};

TEST_F(RunLockTest, TwoRunsStartedTogetherEndOneAfterTheOther) {
    appliance::PatchSpec patch = appliance::UpgradePatch();
    patch.hda1Bytes = std::uint64_t{8} << 20;  // the decompression takes a moment
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(appliance::WritePatch(*app, kPatchDir, patch));

    std::optional<inside::TwoExits> exits =
        inside::Value<inside::TwoExits>(*app, [] { return inside::RunTwiceTogether({kUpdater}, kPatchDir); });
    EXPECT_EQ(exits, (inside::TwoExits{0, 0})) << SyslogDump();
    EXPECT_EQ(CountLogged(kWaiting), 1) << SyslogDump();
    EXPECT_EQ(CountLogged("Congratulations!! The update has been completed!!"), 2);
    EXPECT_EQ(CountLogged("successfully backup image for System Migration"), 2) << SyslogDump();

    // The handed-over image is whole and its checksum line verifies.
    EXPECT_EQ(app->ReadFile("/volume1/VelmUpgrade.tar"), std::string(*patch.hda1Bytes, '\0'));
    appliance::InsideResult verified = app->RunInside([] { return VELMChecksumVerify("/volume1"); });
    EXPECT_TRUE(verified.completed);
    EXPECT_EQ(verified.result, 0);
    // Nothing else is left on the volume.
    const std::vector<std::string> expected{"VelmUpgrade.tar", "checksum.velm", "lost+found", "upd@te"};
    EXPECT_EQ(app->ListDir("/volume1").value_or(std::vector<std::string>{}), expected);
}

TEST_F(RunLockTest, ARunKilledWhileHoldingTheLockDoesNotBlockTheNext) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(appliance::WritePatch(*app, kPatchDir, appliance::UpgradePatch()));
    appliance::RunOptions options;
    options.cwd = kPatchDir;
    // Killed in the middle of the boot-image backup, with the lock held.
    appliance::RunResult killed = app->Run({kUpdater}, options, appliance::WatchOptions{"open-write /volume1/velmb@ckup/*", 1});
    std::string events;
    for (const std::string &e : killed.events) events += "  " + e + "\n";
    ASSERT_TRUE(killed.killedAtPoint) << events;

    options.timeoutSeconds = 60;
    appliance::RunResult next = app->Run({kUpdater}, options);
    EXPECT_EQ(next.exitCode, 0) << SyslogDump();
    EXPECT_FALSE(next.timedOut);
    EXPECT_EQ(CountLogged(kWaiting), 0) << SyslogDump();
}

}  // namespace
