// The update run inside the simulated appliance: the program started from its
// patch directory as the upgrade machinery starts it, with every status record
// it writes, its log lines, and what it leaves on the partitions and volumes.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contract/exitcodes.h"
#include "contract/phase.h"
#include "fixture.h"
#include "gate_support.h"
#include "installed.h"
#include "support/log_match.h"
#include "patch.h"
#include "status_records.h"

namespace {

using appliance::RunResult;

constexpr const char kPatchDir[] = "/volume1/upd@te";
constexpr const char kUpdater[] = "/volume1/upd@te/updater";

// Every status record of a run, in the order written ("A:10", "P:0", ...).
struct TracedRun {
    RunResult run;
    std::vector<std::string> records;
};

class RunTest : public ApplianceTest {
protected:
    void SetUp() override { config = appliance::UpgradeableSystem(); }

    // Starts the appliance and writes the patch (with the updater) into dir.
    void StartWithPatch(const appliance::PatchSpec &patch, const std::string &dir = kPatchDir) {
        config.instantPauses = true;  // full updates pause before their verification
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(appliance::WritePatch(*app, dir, patch));
    }

    // Runs `command` (a shell command line that starts the updater as "$@" or
    // otherwise), watched: every status record the run writes is an event.
    TracedRun RunTraced(const std::string &command, const std::vector<std::string> &args, const std::string &cwd) {
        std::vector<std::string> argv{"/bin/bash", "-c", command, "run"};
        argv.insert(argv.end(), args.begin(), args.end());
        appliance::RunOptions options;
        options.cwd = cwd;
        TracedRun traced{app->Run(argv, options, appliance::WatchOptions{}), {}};
        traced.records = StatusRecords(traced.run.events);
        return traced;
    }

    // The updater of the patch run as the upgrade machinery runs it: its full path, from its directory.
    TracedRun RunUpdaterTraced(const std::vector<std::string> &args) {
        std::vector<std::string> all{kUpdater};
        all.insert(all.end(), args.begin(), args.end());
        return RunTraced("\"$@\"", all, kPatchDir);
    }

    std::string UpdateLog() { return app->ReadFile("/var/log/velmupdate.log").value_or(""); }

    // The failure ending's traces: syslog, log file and the single last record.
    void ExpectFailureEnding(const TracedRun &r, int code, const std::string &lastRecord) {
        EXPECT_EQ(r.run.exitCode, code) << SyslogDump();
        ASSERT_FALSE(r.records.empty());
        EXPECT_EQ(r.records.back(), lastRecord);
        const std::string text = "Failed to accomplish the update! (errno = " + std::to_string(code) + ")";
        EXPECT_TRUE(logmatch::Logged(*app, "updater.c", text)) << SyslogDump();
        EXPECT_NE(UpdateLog().find("\t" + text + "\n"), std::string::npos) << UpdateLog();
        EXPECT_FALSE(logmatch::Logged(*app, "updater.c", "Congratulations!!"));
    }
};


TEST_F(RunTest, AnalysisFailuresEndTheRunInPreparationWithTheirOwnCode) {
    struct Case {
        const char *name;
        int code;
        const char *installedBuild;               // nullptr: no "/etc.defaults/VERSION"
        std::map<std::string, std::string> keys;  // patch "VERSION" keys changed ("" removes)
    } cases[] = {
        {"installed version file missing", 6, nullptr, {}},
        {"patch build number missing", 7, "7300", {{"buildnumber", ""}}},
        {"patch identity missing", 9, "7300", {{"unique", ""}}},
        {"patch build number not higher", 10, "7300", {{"buildnumber", "7300"}}},
        {"identity differs", 12, "7300", {{"unique", "orvo_x86_other"}}},
        {"installed release too old", 20, "4200", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config = appliance::UpgradeableSystem();
        config.version = std::nullopt;
        if (c.installedBuild)
            config.version = "majorversion=\"6\"\nminorversion=\"1\"\nproductversion=\"6.1\"\nbuildphase=\"0\"\n"
                             "buildnumber=\"" + std::string(c.installedBuild) + "\"\n";
        appliance::PatchSpec patch = appliance::UpgradePatch();
        for (const auto &[key, value] : c.keys) {
            if (value.empty())
                patch.version.erase(key);
            else
                patch.version[key] = value;
        }
        ASSERT_NO_FATAL_FAILURE(StartWithPatch(patch));
        const std::string bootBefore = app->ReadPartitionFile("/dev/velmboot2", "zImage").value_or("");

        TracedRun r = RunUpdaterTraced({});
        ExpectFailureEnding(r, c.code, "A:-" + std::to_string(c.code));
        EXPECT_EQ(r.records, Records{"A:-" + std::to_string(c.code)});
        // The line tells what the code means, not the text of whatever errno the analysis left.
        EXPECT_TRUE(logmatch::Logged(*app, "updater.c",
                                     "fail to analyze, error = " + std::to_string(c.code) + ", " +
                                         UPDTExitCodeMeaning(c.code, UPDTPhaseLetter(UPDT_PHASE::Analysis))))
            << SyslogDump();
        EXPECT_FALSE(logmatch::Logged(*app, "updater.c", "==== Start flash update ===="));
        EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot2", "zImage").value_or(""), bootBefore);
        app.reset();
    }
}

TEST_F(RunTest, SmallUpdateComparesOnlyTheIdentity) {
    const std::string longUnique(129, 'u');
    struct Case {
        const char *name;
        std::optional<std::string> versionText;  // patch "VERSION"; nullopt: no such file
        mode_t mode;
        const char *logged;  // nullptr: the identity matches and the flash step begins
    } cases[] = {
        {"identity differs", "unique=\"orvo_x86_other\"\n", 0644,
         "Org Unique = [orvo_x86_vs100], New Unique=[orvo_x86_other]"},
        {"no VERSION", std::nullopt, 0644, "the file [/volume1/upd@te/VERSION] is not exist"},
        {"empty VERSION", "", 0644, "the file [/volume1/upd@te/VERSION] is not exist"},
        {"VERSION not readable by its owner", "unique=\"orvo_x86_vs100\"\n", 0044,
         "the file [/volume1/upd@te/VERSION] is not exist"},
        {"no unique key", "buildnumber=\"4300\"\n", 0644, "Fail to Read Patch Unique"},
        {"empty unique", "unique=\"\"\n", 0644, "Fail to Read Patch Unique"},
        {"unique of 129 characters", "unique=\"" + longUnique + "\"\n", 0644, "Fail to Read Patch Unique"},
        // No analysis: a build number that the gate would refuse does not matter.
        {"identity matches", "unique=\"orvo_x86_vs100\"\nbuildnumber=\"1\"\n", 0644, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        appliance::PatchSpec patch = appliance::UpgradePatch();
        patch.versionText = c.versionText.value_or("");
        ASSERT_NO_FATAL_FAILURE(StartWithPatch(patch));
        const std::string version = std::string(kPatchDir) + "/VERSION";
        if (c.versionText) {
            ASSERT_TRUE(app->WriteFile(version, *c.versionText, c.mode));
        } else {
            ASSERT_TRUE(app->Remove(version));
        }
        const std::string bootBefore = app->ReadPartitionFile("/dev/velmboot2", "zImage").value_or("");

        TracedRun r = RunUpdaterTraced({"-r", "/volume1"});
        if (c.logged) {
            ExpectFailureEnding(r, 12, "A:-12");
            EXPECT_EQ(r.records, Records{"A:-12"});
            EXPECT_TRUE(logmatch::Logged(*app, "updater.c", c.logged)) << SyslogDump();
            EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "fail to analyze smallupdate Unique")) << SyslogDump();
            EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot2", "zImage").value_or(""), bootBefore);
        } else {
            EXPECT_FALSE(logmatch::Logged(*app, "updater.c", "fail to analyze")) << SyslogDump();
            EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "==== Start flash update ====")) << SyslogDump();
            ASSERT_GE(r.records.size(), 2u);
            EXPECT_EQ(r.records[0], "A:10");
            EXPECT_EQ(r.records[1], "P:0");
        }
        app.reset();
    }
}

TEST_F(RunTest, GroupUpdateWithoutFlashGoesFromPostActionToTheEnd) {
    struct Case {
        std::vector<std::string> args;
        const char *finish;
    } cases[] = {{{"-g"}, "R:0"}, {{"-g", "-s"}, "S:0"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.finish);
        appliance::PatchSpec patch = appliance::UpgradePatch();
        patch.noFlashUpdate = true;
        ASSERT_NO_FATAL_FAILURE(StartWithPatch(patch));
        ASSERT_TRUE(app->MakeDirs("/volume1/velmb@ckup/old"));
        const auto bootBefore = app->ListPartition("/dev/velmboot2");

        TracedRun r = RunUpdaterTraced(c.args);
        EXPECT_EQ(r.run.exitCode, 0) << SyslogDump();
        // No analysis, no 'P' record, no hand-over: the status goes from 'C', 0 to 'C', 100.
        EXPECT_EQ(r.records, (Records{"C:0", "C:100", c.finish, c.finish}));
        EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "==== Skip flash update ====")) << SyslogDump();
        EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "==== Finish updater post-action ===="));
        EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "Congratulations!! The update has been completed!!"));
        EXPECT_NE(UpdateLog().find("\tCongratulations!! The update has been completed!!\n"), std::string::npos)
            << UpdateLog();
        EXPECT_FALSE(app->Exists("/volume1/velmb@ckup"));
        EXPECT_TRUE(app->Exists(std::string(kPatchDir) + "/hda1.tgz"));
        EXPECT_FALSE(app->Exists("/volume1/VelmUpgrade.tar.gz"));
        EXPECT_EQ(app->ListPartition("/dev/velmboot2"), bootBefore);
        app.reset();
    }
}

// The post-action of a run without flash step: a hand-over that cannot reach
// its volume ends the run with 26; a failed System Migration backup ends it
// earlier with 61 on a dual-head system only. Nothing to roll back.
TEST_F(RunTest, PostActionFailuresAfterASkippedFlashStep) {
    struct Case {
        const char *name;
        bool dualHead;
        bool usbhaven;
        int code;
    } cases[] = {
        {"hand-over fails", false, false, 26},
        {"backup fails on a dual-head system", true, false, 61},
        {"no backup on usbhaven", true, true, 26},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config = appliance::UpgradeableSystem();
        // No file system on the system partition: the System Migration backup cannot mount it.
        config.disk->systemFiles = std::nullopt;
        if (c.usbhaven) config.defaultsInfo = appliance::Config::DefaultInfo() + "usbhaven=\"yes\"\n";
        config.files.push_back({c.dualHead ? "/tmp/.dualhead" : "/tmp/.not.dualhead", "", 0644});
        appliance::PatchSpec patch = appliance::UpgradePatch();
        patch.noFlashUpdate = true;
        ASSERT_NO_FATAL_FAILURE(StartWithPatch(patch));
        ASSERT_TRUE(app->MakeDirs("/volume1/velmb@ckup/old"));
        const auto bootBefore = app->ListPartition("/dev/velmboot2");

        // The volume named by -v does not exist: the image cannot be handed over.
        TracedRun r = RunUpdaterTraced({"-v", "/volume9"});
        ExpectFailureEnding(r, c.code, "C:-" + std::to_string(c.code));
        EXPECT_EQ(r.records, (Records{"C:0", "C:-" + std::to_string(c.code)}));
        // The backup is tried unless the model is a usbhaven.
        EXPECT_EQ(logmatch::Logged(*app, "updater.c", "fail to mount root partition at /tmpRoot"), !c.usbhaven)
            << SyslogDump();
        EXPECT_EQ(logmatch::Logged(*app, "updater.c", "Failed to backup image"), c.code == 61) << SyslogDump();
        EXPECT_EQ(logmatch::Logged(*app, "updater.c", "Fail to move/extract hda1 and packages!!"), c.code == 26)
            << SyslogDump();
        EXPECT_FALSE(logmatch::Logged(*app, "updater.c", "fail to rollback")) << SyslogDump();
        EXPECT_EQ(app->ListPartition("/dev/velmboot2"), bootBefore);
        // The cleanup route removes the backup folder of the -v volume, not that of /volume1.
        EXPECT_TRUE(app->Exists("/volume1/velmb@ckup/old"));
        EXPECT_TRUE(app->Exists(std::string(kPatchDir) + "/hda1.tgz"));
        app.reset();
    }
}

TEST_F(RunTest, ServiceReasonsAreResetAfterAFailedRunOnBuild7135Only) {
    struct Case {
        const char *name;
        const char *build;
        std::vector<std::string> args;
        int code;
        bool resets;
    } cases[] = {
        {"failed run on 7135", "7135", {"-r", "/volume1"}, 12, true},
        {"failed run on 4200", "4200", {"-r", "/volume1"}, 12, false},
        {"successful run on 7135", "7135", {"-g"}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config = appliance::UpgradeableSystem();
        config.version = "majorversion=\"6\"\nminorversion=\"1\"\nbuildnumber=\"" + std::string(c.build) + "\"\n";
        config.files.push_back({"/usr/velm/etc/velmservice.d/pkg.cfg",
                                R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"is_package":"yes",)"
                                R"("custom":["orvo-upgrade","user"]})",
                                0644});
        appliance::PatchSpec patch = appliance::UpgradePatch();
        patch.noFlashUpdate = true;
        if (c.code == 12) patch.version["unique"] = "orvo_x86_other";
        ASSERT_NO_FATAL_FAILURE(StartWithPatch(patch));

        TracedRun r = RunUpdaterTraced(c.args);
        EXPECT_EQ(r.run.exitCode, c.code) << SyslogDump();
        const std::string runtime = app->ReadFile("/run/velmservice/service/pkg.cfg").value_or("(none)");
        EXPECT_EQ(logmatch::Logged(*app, "updater.c", "Start reset reason for v.7135 "), c.resets) << SyslogDump();
        if (c.resets) {
            EXPECT_EQ(runtime.find("\"orvo-upgrade\""), std::string::npos) << runtime;
            EXPECT_NE(runtime.find("\"user\""), std::string::npos) << runtime;
        } else {
            EXPECT_EQ(runtime, "(none)");
        }
        EXPECT_EQ(logmatch::Logged(*app, "updater.c", std::string("No need to reset reason for v.") + c.build + " "),
                  c.code != 0 && !c.resets)
            << SyslogDump();
        app.reset();
    }
}

TEST_F(RunTest, PatchDirectoryFromTheProgramPathOrTheVolume) {
    struct Case {
        const char *name;
        const char *patchDir;   // where the patch lies
        std::string command;    // how the shell starts the updater (installed in patchDir)
        std::vector<std::string> args;
        int code;
        const char *logged;     // nullptr: nothing particular
    } cases[] = {
        {"bare name finds upd@te on /volume1", "/volume1/upd@te", "PATH=/volume1/upd@te:$PATH updater -g", {}, 0,
         nullptr},
        {"bare name finds upd@te on the -v volume", "/volume2/upd@te",
         "PATH=/volume2/upd@te:$PATH updater -g -v /volume2", {}, 0, nullptr},
        {"bare name without upd@te on the volume", "/volume2/upd@te", "PATH=/volume2/upd@te:$PATH updater -g", {}, 3,
         "fail to chdir, errno = 2, "},
        {"directory of the program path missing", "/volume1/upd@te",
         "(exec -a /volume1/gone/updater /volume1/upd@te/updater -g)", {}, 3, "fail to chdir, errno = 2, "},
        {"working directory unreadable", "/volume1/upd@te",
         "mkdir -m 0 /tmp/closed && cd /tmp/closed && "
         "setpriv --bounding-set=-dac_override,-dac_read_search /volume1/upd@te/updater -g",
         {}, 1, "fail to open current directory. errno=13, "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config = appliance::UpgradeableSystem();
        appliance::VolumeSpec volume2;
        volume2.path = "/volume2";
        config.volumes.push_back(volume2);
        appliance::PatchSpec patch = appliance::UpgradePatch();
        patch.noFlashUpdate = true;
        ASSERT_NO_FATAL_FAILURE(StartWithPatch(patch, c.patchDir));

        TracedRun r = RunTraced(c.command, c.args, "/");
        EXPECT_EQ(r.run.exitCode, c.code) << r.run.err << SyslogDump();
        if (c.code == 0) {
            EXPECT_EQ(r.records, (Records{"C:0", "C:100", "R:0", "R:0"}));
        } else {
            ExpectFailureEnding(r, c.code, "A:-" + std::to_string(c.code));
            EXPECT_EQ(r.records, Records{"A:-" + std::to_string(c.code)});
        }
        if (c.logged) {
            EXPECT_TRUE(logmatch::Logged(*app, "updater.c", c.logged)) << SyslogDump();
        }
        app.reset();
    }
}

// Before the flash step the leftover network-tool archives leave the boot
// partition; a boot partition that cannot be mounted ends the run in preparation.
TEST_F(RunTest, NetworkToolArchivesLeaveTheBootPartitionFirst) {
    struct Case {
        const char *name;
        bool bootPartition;
    } cases[] = {{"archives removed", true}, {"boot partition missing", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config = appliance::UpgradeableSystem();
        if (c.bootPartition) {
            config.bootPartition->files.push_back({"i211Tools.tgz", "old tools\n"});
            config.bootPartition->files.push_back({"i211-tools.txz", "old tools\n"});
        } else {
            config.bootPartition = std::nullopt;
        }
        ASSERT_NO_FATAL_FAILURE(StartWithPatch(appliance::UpgradePatch()));

        TracedRun r = RunUpdaterTraced({"-r", "/volume1"});
        if (c.bootPartition) {
            auto names = app->ListPartition("/dev/velmboot2").value_or(std::vector<std::string>{"<unreadable>"});
            EXPECT_EQ(std::count(names.begin(), names.end(), "i211Tools.tgz"), 0);
            EXPECT_EQ(std::count(names.begin(), names.end(), "i211-tools.txz"), 0);
            EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "The VelmBoot partitions exist.")) << SyslogDump();
            ASSERT_GE(r.records.size(), 2u) << SyslogDump();
            EXPECT_EQ(r.records[0], "A:10");
            EXPECT_EQ(r.records[1], "P:0");
        } else {
            ExpectFailureEnding(r, 21, "A:-21");
            EXPECT_EQ(r.records, Records{"A:-21"});
            EXPECT_FALSE(logmatch::Logged(*app, "updater.c", "The VelmBoot partitions exist.")) << SyslogDump();
        }
        app.reset();
    }
}

// The flash step enters the patch directory a second time; a program path
// relative to the first working directory must lead to the same directory.
TEST_F(RunTest, RelativeProgramPathEntersThePatchDirectoryAgainForTheFlashStep) {
    ASSERT_NO_FATAL_FAILURE(StartWithPatch(appliance::UpgradePatch()));
    TracedRun r = RunTraced("cd /volume1 && upd@te/updater -r /volume1", {}, "/");
    EXPECT_FALSE(logmatch::Logged(*app, "updater.c", "fail to chdir")) << SyslogDump();
    ASSERT_GE(r.records.size(), 2u) << SyslogDump();
    EXPECT_EQ(r.records[0], "A:10");
    EXPECT_EQ(r.records[1], "P:0");
}

// ---- whole runs with every step ----

// The boot partition's files copied below root/.velm/patch, so that the
// updater's own recovery check (-a root) verifies them against their list.
bool CopyBootFilesForCheck(appliance::Appliance &app, const std::string &root) {
    auto names = app.ListPartition("/dev/velmboot2");
    if (!names) return false;
    for (const std::string &name : *names) {
        if (name == "lost+found") continue;
        auto content = app.ReadPartitionFile("/dev/velmboot2", name);
        if (!content || !app.WriteFile(root + "/.velm/patch/" + name, *content)) return false;
    }
    return true;
}

TEST_F(RunTest, FullUpdateAsTheUpgradeMachineryRunsIt) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        Records records;
        bool handOver;   // normal update: verified boot files and the root image on the volume
    } cases[] = {
        {"update", {},
         {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0", "C:70", "C:100", "R:0", "R:0"},
         true},
        // No verification (no pause), no hand-over, the old list stays.
        {"small update", {"-r", "/volume1", "-s"},
         {"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0", "C:100", "S:0", "S:0"},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        appliance::PatchSpec patch = appliance::UpgradePatch();
        ASSERT_NO_FATAL_FAILURE(StartWithPatch(patch));
        // Too little room to decompress the root image: it is moved.
        ASSERT_TRUE(app->SetAvailableKiB("/volume1", uint64_t{8} * 1024));
        const std::string image = app->ReadFile(std::string(kPatchDir) + "/hda1.tgz").value_or("<missing>");
        const std::string oldList = app->ReadPartitionFile("/dev/velmboot2", "checksum.velm").value_or("");

        TracedRun r = RunUpdaterTraced(c.args);
        EXPECT_EQ(r.run.exitCode, 0) << SyslogDump();
        EXPECT_EQ(WithoutProgress(r.records), c.records) << SyslogDump();
        EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot2", "zImage"), patch.zImage);
        EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot2", "rd.gz"), patch.rdGz);
        EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot2", "grub_cksum.velm"), patch.grubCksum);
        EXPECT_FALSE(app->Exists("/volume1/velmb@ckup"));
        EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "==== Finish flash update ===="));
        EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "Congratulations!! The update has been completed!!"));
        EXPECT_NE(UpdateLog().find("\tCongratulations!! The update has been completed!!\n"), std::string::npos);
        EXPECT_FALSE(logmatch::Logged(*app, "updater.c", "Failed to accomplish the update!"));
        if (c.handOver) {
            ASSERT_TRUE(CopyBootFilesForCheck(*app, "/check"));
            EXPECT_EQ(app->RunUpdater({"-a", "/check"}, kUpdater).exitCode, 0) << SyslogDump();
            EXPECT_EQ(app->ReadFile("/volume1/VelmUpgrade.tar.gz"), image);
            EXPECT_FALSE(app->Exists(std::string(kPatchDir) + "/hda1.tgz"));
            const std::string line = app->ReadFile("/volume1/checksum.velm").value_or("");
            const std::string cksum = std::to_string(appliance::Crc32Of(image)) + " " + std::to_string(image.size()) +
                                      " VelmUpgrade.tar.gz ";
            EXPECT_EQ(line.compare(0, cksum.size(), cksum), 0) << line;
            EXPECT_NE(UpdateLog().find("\tUpgrade from version 6.1.7300 to version 6.2.7400\n"), std::string::npos)
                << UpdateLog();
        } else {
            EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot2", "checksum.velm").value_or(""), oldList);
            EXPECT_FALSE(app->Exists("/volume1/VelmUpgrade.tar.gz"));
            EXPECT_FALSE(app->Exists("/volume1/VelmUpgrade.tar"));
        }
        app.reset();
    }
}

// A hand-over that fails after a completed flash step: the boot partition gets
// its old images back, the backup folder and the hand-over files go.
TEST_F(RunTest, HandOverFailureAfterTheFlashStepRollsTheBootPartitionBack) {
    struct Case {
        const char *name;
        bool imagePlaceIsDirectory;  // else the volume fills up once the image is there
        const char *logged;
    } cases[] = {
        // The image lands inside the directory and is no regular file for its checksum.
        {"image place is a directory", true, "VelmUpgrade.tar.gz not exists!"},
        // Its checksum list cannot be written.
        {"volume full at the checksum list", false, "writing unequal bytes to file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartWithPatch(appliance::UpgradePatch()));
        if (c.imagePlaceIsDirectory) {
            ASSERT_TRUE(app->MakeDirs("/volume1/VelmUpgrade.tar.gz"));
        } else {
            // The checksum tool, run on the moved image, first takes every free block of the volume.
            ASSERT_TRUE(gatetest::StandIn(*app, "/usr/bin/cksum",
                                          "if [ \"$3\" = VelmUpgrade.tar.gz ]; then\n" +
                                              std::string(gatetest::kFillVolume1) +
                                              "fi\n"
                                              "exec /usr/bin/cksum.real \"$@\"\n"));
        }
        ASSERT_TRUE(app->SetAvailableKiB("/volume1", uint64_t{8} * 1024));
        std::map<std::string, std::optional<std::string>> before;
        for (const char *name : {"zImage", "rd.gz", "vendor", "grub_cksum.velm", "checksum.velm"})
            before[name] = app->ReadPartitionFile("/dev/velmboot2", name);

        TracedRun r = RunUpdaterTraced({});
        ExpectFailureEnding(r, 26, "C:-26");
        Records expected{"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0", "C:-26"};
        EXPECT_EQ(WithoutProgress(r.records), expected) << SyslogDump();
        EXPECT_TRUE(logmatch::Logged(*app, "updater.c", c.logged)) << SyslogDump();
        EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "Fail to move/extract hda1 and packages!!")) << SyslogDump();
        for (const auto &[name, content] : before)
            EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot2", name), content) << name;
        EXPECT_FALSE(app->Exists("/volume1/velmb@ckup"));
        EXPECT_FALSE(app->Exists("/volume1/checksum.velm"));
        if (!c.imagePlaceIsDirectory) {
            EXPECT_FALSE(app->Exists("/volume1/VelmUpgrade.tar.gz"));
        }
        app.reset();
    }
}

// A parent that ignores SIGCHLD hands that on across exec, and the kernel would then
// reap every child of the program unseen. The program judges its children all the same.
TEST_F(RunTest, IgnoredChildSignalOfTheParentChangesNoOutcome) {
    struct Case {
        const char *name;
        bool bootTooSmall;  // the new kernel image does not fit on the boot partition
        int code;
    } cases[] = {
        {"good update", false, 0},
        {"boot partition too small for the new images", true, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config = appliance::UpgradeableSystem();
        appliance::PatchSpec patch = appliance::UpgradePatch();
        if (c.bootTooSmall) {
            config.bootPartition->sizeKiB = 2048;
            patch.zImage = std::string(std::size_t{4} << 20, 'k');
        }
        ASSERT_NO_FATAL_FAILURE(StartWithPatch(patch));
        const auto oldKernel = app->ReadPartitionFile("/dev/velmboot2", "zImage");

        TracedRun r = RunTraced("env --ignore-signal=CHLD \"$@\"", {kUpdater}, kPatchDir);
        EXPECT_EQ(r.run.exitCode, c.code) << r.run.err << SyslogDump();
        if (c.code == 0) {
            EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot2", "zImage"), patch.zImage);
            EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "Congratulations!! The update has been completed!!"));
        } else {
            EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot2", "zImage"), oldKernel);
            EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "fail to install patch.")) << SyslogDump();
        }
        app.reset();
    }
}

}  // namespace
