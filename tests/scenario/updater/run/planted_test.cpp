// What a local user (uid 65534) left in "/tmp" before a run, at every fixed name the
// program uses there: a symbolic link to a file of root's, a FIFO, their own file, a
// hard link to a file of root's, a directory. Root plants and then lchowns, so the
// cases are the same whatever the machine's fs.protected_* settings: the program's
// safety must not depend on them. A good update ends as it ends without the plants,
// nothing is written through them, nothing waits on them, and the files shared with
// the user interface end up root's.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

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
// Root's file that the plants point at (in "/tmp", where a hard link to it can be made).
constexpr const char kVictim[] = "/tmp/root.secret";
constexpr const char kVictimText[] = "root's own file\n";

// Every fixed name of the update run in "/tmp": the scratch files of earlier versions
// (the checksum tool's output, the lists for the boot and factory partitions and the
// recovery copy), the status file and the boot mount point.
const std::vector<std::string> kRunNames = {"/tmp/cksum.tmp",         "/tmp/checksum.velm.tmp",
                                            "/tmp/checksum.velm.boot1", "/tmp/checksum.velm.recover",
                                            "/tmp/update.progress",   "/tmp/bootmnt"};

// What is planted, as a shell command on "$1"; chowned to the user unless root's hard link.
struct Plant {
    const char *name;
    const char *command;
    bool users;     // lchowned to 65534 (a hard link stays root's: it is root's file)
    const char *kind;  // as the replacement's log line names it
};
const Plant kLink{"symbolic link", "ln -s /tmp/root.secret \"$1\"", true, "a symbolic link"};
const Plant kFifo{"FIFO", "mkfifo -m 0666 \"$1\"", true, "a FIFO"};
const Plant kUsersFile{"file of another user", "printf 'R:0:      ' > \"$1\" && chmod 0644 \"$1\"", true, "a file"};
const Plant kHardLink{"hard link", "ln /tmp/root.secret \"$1\"", false, "a file with more than one link"};

class PlantedTest : public ApplianceTest {
protected:
    void StartWith(const appliance::PatchSpec &patch) {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(appliance::WritePatch(*app, kPatchDir, patch));
        ASSERT_TRUE(app->WriteFile(kVictim, kVictimText, 0600));
    }

    // Plants `plant` at path as the user would have left it.
    void PlantAt(const Plant &plant, const std::string &path) {
        std::string script = std::string(plant.command) + (plant.users ? " && chown -h 65534:65534 \"$1\"" : "");
        ASSERT_EQ(app->Run({"/bin/sh", "-c", script, "plant", path}).exitCode, 0) << plant.name << " at " << path;
    }

    // The run as the upgrade machinery starts it, watched for its records; `prefix` is a
    // shell line that starts "$@" (the updater and its arguments).
    RunResult RunUpdater(const std::vector<std::string> &args, const std::string &prefix = "exec \"$@\"") {
        std::vector<std::string> argv{"/bin/sh", "-c", prefix, "run", kUpdater};
        argv.insert(argv.end(), args.begin(), args.end());
        appliance::RunOptions options;
        options.cwd = kPatchDir;
        options.timeoutSeconds = 60;
        return app->Run(argv, options, appliance::WatchOptions{});
    }

    // A file shared with the user interface: made anew by the run, root's, 0644, one link.
    void ExpectRootsOwnFile(const std::string &path, ino_t planted) {
        auto st = app->Stat(path, false);
        ASSERT_TRUE(st.has_value()) << path;
        EXPECT_TRUE(S_ISREG(st->st_mode)) << path;
        EXPECT_EQ(st->st_uid, 0u) << path;
        EXPECT_EQ(st->st_mode & 07777, 0644u) << path;
        EXPECT_EQ(st->st_nlink, 1u) << path;
        EXPECT_NE(st->st_ino, planted) << path << " is still the planted inode";
    }

    void ExpectVictimUntouched() {
        EXPECT_EQ(app->ReadFile(kVictim).value_or("<missing>"), kVictimText);
        auto st = app->Stat(kVictim);
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(st->st_uid, 0u);
        EXPECT_EQ(st->st_mode & 07777, 0600u);
    }

    // No scratch directory is left in "/tmp".
    void ExpectNoScratchLeft() {
        for (const std::string &name : app->ListDir("/tmp").value_or(std::vector<std::string>{}))
            EXPECT_NE(name.rfind("updater.", 0), 0u) << "left behind: /tmp/" << name;
    }
};

// A good update with something planted at every fixed name it uses in "/tmp" ends 0 with
// every record, the new boot files and the image handed over; the links' target is
// untouched, the status file is root's new file and the mount point root's directory.
TEST_F(PlantedTest, GoodUpdateWhateverWasLeftAtTheFixedNames) {
    for (const Plant &plant : {kLink, kFifo, kUsersFile, kHardLink}) {
        SCOPED_TRACE(plant.name);
        config = appliance::UpgradeableSystem();
        config.instantPauses = true;
        appliance::PatchSpec patch = appliance::UpgradePatch();
        ASSERT_NO_FATAL_FAILURE(StartWith(patch));
        std::map<std::string, ino_t> planted;
        for (const std::string &name : kRunNames) {
            ASSERT_NO_FATAL_FAILURE(PlantAt(plant, name));
            planted[name] = app->Stat(name, false)->st_ino;
        }

        RunResult r = RunUpdater({});
        ASSERT_FALSE(r.timedOut) << "the run waited on a planted file";
        EXPECT_EQ(r.exitCode, 0) << SyslogDump();
        EXPECT_EQ(WithoutProgress(StatusRecords(r.events)),
                  (Records{"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0", "C:70",
                           "C:100", "R:0", "R:0"}))
            << SyslogDump();
        EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot2", "zImage"), patch.zImage);
        EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot2", "rd.gz"), patch.rdGz);
        EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot1", "EFI/boot/VelmBootLoader.efi"), patch.bootLoaderEfi);
        EXPECT_TRUE(app->Exists("/volume1/VelmUpgrade.tar") || app->Exists("/volume1/VelmUpgrade.tar.gz"));
        ExpectVictimUntouched();

        ExpectRootsOwnFile("/tmp/update.progress", planted["/tmp/update.progress"]);
        EXPECT_EQ(app->ReadFile("/tmp/update.progress").value_or("").substr(0, 10), "R:0:      ");
        EXPECT_TRUE(logmatch::Logged(*app, "shared_path_take.c",
                                     std::string("/tmp/update.progress was ") + plant.kind + " of uid " +
                                         (plant.users ? "65534" : "0") + ", replaced"))
            << SyslogDump();
        auto mountPoint = app->Stat("/tmp/bootmnt", false);
        ASSERT_TRUE(mountPoint.has_value());
        EXPECT_TRUE(S_ISDIR(mountPoint->st_mode));
        EXPECT_EQ(mountPoint->st_uid, 0u);
        EXPECT_EQ(mountPoint->st_mode & 07777, 0755u);
        // The old scratch names are no longer used: what was left there stays as it was.
        for (const char *name : {"/tmp/cksum.tmp", "/tmp/checksum.velm.tmp", "/tmp/checksum.velm.boot1",
                                 "/tmp/checksum.velm.recover"}) {
            auto st = app->Stat(name, false);
            ASSERT_TRUE(st.has_value()) << name;
            EXPECT_EQ(st->st_ino, planted[name]) << name;
        }
        ExpectNoScratchLeft();
        app.reset();
    }
}

// A refused update writes its sentence into "/tmp/update.message": whatever was planted
// there (a FIFO would have held the run, with the run lock, for ever) is replaced by
// root's file with the sentence, and the run ends with its own code.
TEST_F(PlantedTest, RefusalWritesItsMessageWhateverWasLeftThere) {
    for (const Plant &plant : {kLink, kFifo, kUsersFile, kHardLink}) {
        SCOPED_TRACE(plant.name);
        config = appliance::UpgradeableSystem();
        config.version = gatetest::SysVersion(6, 1, 4200, "6.1");  // too old for the patch: refused with 20
        ASSERT_NO_FATAL_FAILURE(StartWith(appliance::UpgradePatch()));
        ASSERT_NO_FATAL_FAILURE(PlantAt(plant, "/tmp/update.message"));
        const ino_t planted = app->Stat("/tmp/update.message", false)->st_ino;

        RunResult r = RunUpdater({});
        ASSERT_FALSE(r.timedOut) << "the run waited on the planted message file";
        EXPECT_EQ(r.exitCode, 20) << SyslogDump();
        EXPECT_EQ(StatusRecords(r.events), Records{"A:-20"});
        ExpectRootsOwnFile("/tmp/update.message", planted);
        EXPECT_EQ(app->ReadFile("/tmp/update.message").value_or("").rfind("extramsg=\"", 0), 0u)
            << app->ReadFile("/tmp/update.message").value_or("<missing>");
        ExpectVictimUntouched();
        app.reset();
    }
}

// The pre-check answers in "/tmp/customized_reason": a directory or a FIFO of the user's
// there does not keep it from answering, and the answer is root's.
TEST_F(PlantedTest, PreCheckAnswersWhateverWasLeftThere) {
    const Plant kEmptyDir{"empty directory", "mkdir -m 0777 \"$1\"", true, "a directory"};
    for (const Plant &plant : {kEmptyDir, kFifo, kLink}) {
        SCOPED_TRACE(plant.name);
        config = appliance::UpgradeableSystem();
        ASSERT_NO_FATAL_FAILURE(StartWith(appliance::UpgradePatch()));
        ASSERT_NO_FATAL_FAILURE(PlantAt(plant, "/tmp/customized_reason"));
        const ino_t planted = app->Stat("/tmp/customized_reason", false)->st_ino;

        RunResult r = RunUpdater({"-p"});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << SyslogDump();
        ExpectRootsOwnFile("/tmp/customized_reason", planted);
        EXPECT_NE(app->ReadFile("/tmp/customized_reason").value_or("").find("can_continue=yes\n"), std::string::npos)
            << app->ReadFile("/tmp/customized_reason").value_or("<missing>");
        ExpectVictimUntouched();
        app.reset();
    }
}

// "/tmp/bootmnt" as a directory of another user with something in it cannot be taken:
// the mount fails with a clear line and the flash step's code, and the old boot files stay.
TEST_F(PlantedTest, UsersFullDirectoryAtTheMountPointFailsTheFlashStep) {
    config = appliance::UpgradeableSystem();
    ASSERT_NO_FATAL_FAILURE(StartWith(appliance::UpgradePatch()));
    const Plant kFullDir{"directory with a file", "mkdir -m 0777 \"$1\" && touch \"$1/x\" && chown 65534:65534 \"$1/x\"",
                         true, "a directory"};
    ASSERT_NO_FATAL_FAILURE(PlantAt(kFullDir, "/tmp/bootmnt"));
    const auto bootBefore = app->ReadPartitionFile("/dev/velmboot2", "zImage");

    RunResult r = RunUpdater({});
    EXPECT_EQ(r.exitCode, 21) << SyslogDump();
    EXPECT_TRUE(logmatch::Logged(*app, "shared_path_take.c",
                                 "/tmp/bootmnt is a directory of uid 65534 that cannot be removed, not used"))
        << SyslogDump();
    EXPECT_TRUE(logmatch::LoggedParen(*app, "boot/boot_lock", "failed to mkdir.")) << SyslogDump();
    EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot2", "zImage"), bootBefore);
    EXPECT_FALSE(app->ReadFile("/proc/mounts").value_or("").find(" /tmp/bootmnt ") != std::string::npos);
}

// Started under umask 000, a good update leaves nothing it made writable by group or others:
// not the handed-over root image, its checksum line, the status file or the log.
TEST_F(PlantedTest, NothingMadeUnderUmaskZeroIsWritableByOthers) {
    config = appliance::UpgradeableSystem();
    ASSERT_NO_FATAL_FAILURE(StartWith(appliance::UpgradePatch()));
    ASSERT_TRUE(app->WriteFile("/run/before", ""));
    ASSERT_EQ(app->Run({"/usr/bin/touch", "-d", "-1 min", "/run/before"}).exitCode, 0);

    RunResult r = RunUpdater({}, "umask 000 && exec \"$@\"");
    EXPECT_EQ(r.exitCode, 0) << SyslogDump();
    for (const char *path : {"/tmp/update.progress", "/var/log/velmupdate.log", "/volume1/checksum.velm"}) {
        auto st = app->Stat(path, false);
        ASSERT_TRUE(st.has_value()) << path;
        EXPECT_EQ(st->st_mode & 022, 0u) << path;
    }
    // Anything else the run made there: no file or directory open to others (sticky directories aside).
    RunResult found = app->Run({"/usr/bin/find", "/tmp", "/var/log", "/volume1", "-xdev", "-newer", "/run/before",
                                "(", "-perm", "-0002", "-o", "-perm", "-0020", ")", "!", "-type", "l", "!", "-perm",
                                "-1000", "-print"});
    EXPECT_EQ(found.exitCode, 0) << found.err;
    EXPECT_EQ(found.out, "");
}

// A killed run leaves its scratch directory behind: the next run that needs one removes
// it when it is root's and its process is gone, and never touches another user's.
TEST_F(PlantedTest, KilledRunsScratchDirectoryGoesOnlyWhenRoots) {
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::PatchSpec recovery;
    recovery.updater = false;
    ASSERT_TRUE(appliance::WritePatch(*app, "/check/.velm/patch", recovery));
    ASSERT_TRUE(app->InstallUpdater(kUpdater));
    ASSERT_TRUE(app->WriteFile("/tmp/updater.999999.AbCdEf/cksum.tmp", "left by a killed run"));
    ASSERT_TRUE(app->WriteFile("/tmp/updater.999998.AbCdEf/keep", "a user's"));
    ASSERT_EQ(app->Run({"/bin/chown", "-R", "65534:65534", "/tmp/updater.999998.AbCdEf"}).exitCode, 0);

    EXPECT_EQ(RunUpdater({"-a", "/check"}).exitCode, 0) << SyslogDump();
    EXPECT_FALSE(app->Exists("/tmp/updater.999999.AbCdEf"));
    EXPECT_EQ(app->ReadFile("/tmp/updater.999998.AbCdEf/keep").value_or("<missing>"), "a user's");
    for (const std::string &name : app->ListDir("/tmp").value_or(std::vector<std::string>{}))
        EXPECT_TRUE(name.rfind("updater.", 0) != 0 || name == "updater.999998.AbCdEf") << "left behind: /tmp/" << name;
}

// A caller's PATH, LD_* variables and IFS reach no child: every program the run starts
// gets the fixed PATH and none of them, and every command names its program by its path.
TEST_F(PlantedTest, ChildrenGetAFixedEnvironmentAndAbsoluteProgramNames) {
    config = appliance::UpgradeableSystem();
    ASSERT_NO_FATAL_FAILURE(StartWith(appliance::UpgradePatch()));
    ASSERT_TRUE(gatetest::StandIn(*app, "/usr/bin/cksum", "/usr/bin/env >> /run/cksum.env\nexec /usr/bin/cksum.real \"$@\"\n"));

    RunResult r = RunUpdater({}, "export PATH=/nowhere:$PATH LD_LIBRARY_PATH=/nowhere LD_BIND_NOW=1 IFS=/ && exec \"$@\"");
    EXPECT_EQ(r.exitCode, 0) << SyslogDump();
    const std::string env = app->ReadFile("/run/cksum.env").value_or("");
    ASSERT_NE(env, "");
    EXPECT_EQ(env.find("LD_"), std::string::npos) << env;
    EXPECT_EQ(env.find("IFS="), std::string::npos) << env;
    EXPECT_EQ(env.find("/nowhere"), std::string::npos) << env;
    EXPECT_NE(env.find("PATH=/sbin:/bin:/usr/sbin:/usr/bin\n"), std::string::npos) << env;
    // The shell runs each command line as "sh -c": every program it starts is named by its path.
    for (const std::string &e : r.events) {
        if (e.rfind("exec ", 0) != 0 || e.rfind("exec sh -c", 0) == 0 || e.rfind("exec /bin/sh -c", 0) == 0) continue;
        EXPECT_EQ(e.compare(5, 1, "/"), 0) << e;
    }
}

}  // namespace
