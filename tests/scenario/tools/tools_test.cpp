// The tools inside the simulated appliance: a patch built by updpatch from a
// folder of boot files updates the installed system, and updwatch follows the
// run and ends with its exit code.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "installed.h"
#include "patch.h"

namespace {

constexpr const char kPatchDir[] = "/volume1/upd@te";
constexpr const char kUpdater[] = "/volume1/upd@te/updater";

class ToolsTest : public ApplianceTest {
protected:
    void SetUp() override { config = appliance::UpgradeableSystem(); }

    void StartWithTools() {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(app->CopyIn(UPDPATCH_BINARY, "/usr/bin/updpatch"));
        ASSERT_TRUE(app->CopyIn(UPDWATCH_BINARY, "/usr/bin/updwatch"));
    }

    // The inputs of a patch as an engineer has them: the boot files in "/build/boot", the root
    // image, the VERSION keys in a small file, and the program.
    void WriteInputs(const appliance::PatchSpec &wanted) {
        auto files = appliance::BuildPatch(wanted);
        ASSERT_TRUE(files.has_value());
        for (const appliance::PatchFile &f : *files) {
            std::string to = f.name == "VERSION"    ? "/build/VERSION.in"
                             : f.name == "hda1.tgz" ? "/build/hda1.tgz"
                             : f.listed             ? "/build/boot/" + f.name
                                                    : "";
            if (!to.empty()) {
                ASSERT_TRUE(app->WriteFile(to, f.content, f.mode));
            }
        }
        ASSERT_TRUE(app->InstallUpdater("/build/updater"));
    }

    // Runs the patch's updater as the upgrade machinery does, with updwatch started just
    // before it; the two exit codes and the viewer's output.
    struct Watched {
        int updater = -1;
        int viewer = -1;
        std::string shown;
    };
    Watched RunWatched() {
        const std::string script =
            "/usr/bin/updwatch --interval 20 --settle 300 --timeout 60 >/tmp/watch.out 2>&1 & w=$!\n"
            "\"$0\"; u=$?\n"
            "wait $w; v=$?\n"
            "echo \"$u $v\"\n";
        appliance::RunOptions options;
        options.cwd = kPatchDir;
        appliance::RunResult r = app->Run({"/bin/sh", "-c", script, kUpdater}, options);
        Watched w;
        std::istringstream(r.out) >> w.updater >> w.viewer;
        w.shown = app->ReadFile("/tmp/watch.out").value_or("");
        return w;
    }
};

// The phases the viewer printed, in order, without repeats.
std::vector<std::string> Phases(const std::string &shown) {
    std::vector<std::string> phases;
    std::istringstream in(shown);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("phase: ", 0) != 0) continue;
        std::string phase = line.substr(7, line.rfind(' ') - 7);
        if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    return phases;
}

TEST_F(ToolsTest, PatchBuiltByTheToolUpdatesTheApplianceWhileTheViewerFollows) {
    ASSERT_NO_FATAL_FAILURE(StartWithTools());
    appliance::PatchSpec wanted = appliance::UpgradePatch();
    wanted.updater = false;
    ASSERT_NO_FATAL_FAILURE(WriteInputs(wanted));
    appliance::RunResult b = app->Run({"/usr/bin/updpatch", "build", "--boot", "/build/boot", "--root", "/build/hda1.tgz",
                                       "--updater", "/build/updater", "--version-file", "/build/VERSION.in", kPatchDir});
    ASSERT_EQ(b.exitCode, 0) << b.err;
    appliance::RunResult v = app->Run({"/usr/bin/updpatch", "verify", kPatchDir});
    EXPECT_EQ(v.exitCode, 0) << v.out;

    // The program's own check of a recovery copy of the patch.
    ASSERT_TRUE(app->MakeDirs("/recovery/.velm"));
    ASSERT_EQ(app->Run({"/bin/cp", "-a", kPatchDir, "/recovery/.velm/patch"}).exitCode, 0);
    EXPECT_EQ(app->RunUpdater({"-a", "/recovery"}, kUpdater).exitCode, 0) << SyslogDump();

    // Too little room to decompress the root image: it is moved.
    ASSERT_TRUE(app->SetAvailableKiB("/volume1", uint64_t{8} * 1024));
    Watched w = RunWatched();
    EXPECT_EQ(w.updater, 0) << SyslogDump();
    EXPECT_EQ(w.viewer, 0) << w.shown;
    // The boot partition phase lasts through the pause before verification, so it is always seen;
    // shorter phases may pass between two looks at the status file.
    std::vector<std::string> phases = Phases(w.shown);
    ASSERT_FALSE(phases.empty()) << w.shown;
    EXPECT_EQ(phases.back(), "done") << w.shown;
    EXPECT_NE(std::find(phases.begin(), phases.end(), "boot partition"), phases.end()) << w.shown;
    const std::vector<std::string> order{"analysis", "boot partition", "hand-over", "done"};
    EXPECT_TRUE(std::is_sorted(phases.begin(), phases.end(), [&](const std::string &a, const std::string &b) {
        return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
    })) << w.shown;
    EXPECT_NE(w.shown.find("log: "), std::string::npos) << w.shown;
    EXPECT_NE(w.shown.find("Congratulations!! The update has been completed!!"), std::string::npos) << w.shown;
    EXPECT_NE(w.shown.find("outcome: success"), std::string::npos) << w.shown;

    // The boot partition holds the new files, and its list verifies with the tool as well.
    EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot2", "zImage"), wanted.zImage);
    EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot2", "rd.gz"), wanted.rdGz);
    auto names = app->ListPartition("/dev/velmboot2");
    ASSERT_TRUE(names.has_value());
    for (const std::string &name : *names) {
        if (name == "lost+found") continue;
        ASSERT_TRUE(app->WriteFile("/bootcopy/" + name, app->ReadPartitionFile("/dev/velmboot2", name).value_or("")));
    }
    v = app->Run({"/usr/bin/updpatch", "verify", "/bootcopy"});
    EXPECT_EQ(v.exitCode, 0) << v.out;
}

TEST_F(ToolsTest, ViewerEndsWithTheCodeOfAFailedRunAndItsMeaning) {
    ASSERT_NO_FATAL_FAILURE(StartWithTools());
    appliance::PatchSpec wanted = appliance::UpgradePatch();
    wanted.version["unique"] = "orvo_x86_other";
    ASSERT_TRUE(appliance::WritePatch(*app, kPatchDir, wanted));
    Watched w = RunWatched();
    EXPECT_EQ(w.updater, 12) << SyslogDump();
    EXPECT_EQ(w.viewer, 12) << w.shown;
    EXPECT_NE(w.shown.find("log: "), std::string::npos) << w.shown;
    EXPECT_NE(w.shown.find("Failed to accomplish the update! (errno = 12)"), std::string::npos) << w.shown;
    EXPECT_NE(w.shown.find("outcome: failed in analysis with exit code 12: identity mismatch"), std::string::npos)
        << w.shown;
}

}  // namespace
