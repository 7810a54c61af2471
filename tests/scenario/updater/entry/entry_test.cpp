// Start-up, the installer-ramdisk test, the dispatch and the status channels
// of the real updater, seen from inside the appliance.
#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "fixture.h"
#include "gate_support.h"
#include "support/log_match.h"
#include "updater/report/status.h"

namespace {

constexpr const char kUpdater[] = "/upd@te/updater";
constexpr const char kLogPath[] = "/var/log/velmupdate.log";
constexpr const char kNcqScript[] = "/usr/velm/etc/rc.d/J30DisableNCQ.sh";

class EntryTest : public ApplianceTest {
protected:
    void StartWithUpdater() {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(app->InstallUpdater(kUpdater));
    }
    // Every syslog message of the updater's module, with the "updater.c:<line> " prefix removed;
    // all at LOG_ERR but the factory update's retries, which are LOG_INFO.
    std::vector<std::string> UpdaterMessages() {
        static const std::regex prefix("^updater\\.c:[0-9]+ ");
        std::vector<std::string> out;
        for (const appliance::SyslogLine &l : app->Syslog()) {
            std::smatch m;
            if (std::regex_search(l.message, m, prefix)) {
                const bool retry = std::string(m.suffix()).rfind("failed to update factory partition, retry ", 0) == 0;
                EXPECT_EQ(l.priority, retry ? LOG_INFO : LOG_ERR) << l.raw;
                out.push_back(m.suffix());
            }
        }
        return out;
    }
    // The update run always ends with a status record; until it is built, its placeholder says so.
    bool UpdateRunRan() {
        return app->Exists("/tmp/update.progress") || app->SyslogContains("update run is not available in this build");
    }
    bool Logged(const std::string &text) {
        for (const std::string &m : UpdaterMessages())
            if (m == text) return true;
        return false;
    }
};

TEST_F(EntryTest, EveryStartIsLoggedAndTheLogOnlyGrows) {
    config.files.push_back({kLogPath, "earlier line\n"});
    ASSERT_NO_FATAL_FAILURE(StartWithUpdater());
    EXPECT_EQ(app->RunUpdater({"-h"}, kUpdater).exitCode, 0);
    EXPECT_EQ(app->RunUpdater({"-k", "PRE"}, kUpdater).exitCode, 255);

    std::string log = app->ReadFile(kLogPath).value_or("<missing>");
    static const std::regex expected(
        "earlier line\n"
        "([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\tStart of the update\\.\\.\\.\n){2}");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;

    std::vector<std::string> messages = UpdaterMessages();
    ASSERT_EQ(messages.size(), 3u) << SyslogDump();
    EXPECT_EQ(messages[0], "Start of the updater...");
    EXPECT_EQ(messages[1], "Start of the updater...");
    EXPECT_EQ(messages[2], "updater: invalid option for -k [pre/post]");
}

TEST_F(EntryTest, DiskCheckOutsideNetworkInstallIsRefusedWithoutStatusRecord) {
    ASSERT_NO_FATAL_FAILURE(StartWithUpdater());
    // The disk check comes first in the dispatch, before the recovery check and the hooks.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-d", "/upd@te"},
                                          std::vector<std::string>{"-a", "/mnt", "-d", "/upd@te", "-k", "pre"}}) {
        appliance::RunResult r = app->RunUpdater(args, kUpdater);
        EXPECT_EQ(r.exitCode, 255) << r.err;
    }
    EXPECT_EQ(UpdaterMessages(), (std::vector<std::string>{"Start of the updater...", "Bad parameters: is network install: 0",
                                                           "Start of the updater...", "Bad parameters: is network install: 0"}))
        << SyslogDump();
    EXPECT_FALSE(app->Exists("/tmp/update.progress"));
}

TEST_F(EntryTest, RecoveryRootIsCutTo31CharactersAndComesBeforeTheHooks) {
    ASSERT_NO_FATAL_FAILURE(StartWithUpdater());
    const std::string root = "/" + std::string(39, 'r');  // 40 characters
    appliance::RunResult r = app->RunUpdater({"-k", "pre", "-a", root}, kUpdater);
    EXPECT_EQ(r.exitCode, 255) << r.err;
    EXPECT_TRUE(Logged("fail to verify recover patch at " + root.substr(0, 31) + "/.velm/patch")) << SyslogDump();
    EXPECT_FALSE(app->Exists("/tmp/update.progress"));
}

TEST_F(EntryTest, BiosAndFactoryModesEnterTheSecondWordOfTheCommandLine) {
    ASSERT_NO_FATAL_FAILURE(StartWithUpdater());
    struct Case {
        std::vector<std::string> args;
        bool entered;  // the second word after the program name is an existing directory
    } cases[] = {
        // Option first, directory as its own word: option argument and second word agree.
        {{"-b", "/upd@te"}, true},
        {{"-f", "/upd@te"}, true},
        // Another option in front: the second word is "-b" / "-f" itself.
        {{"-x", "-b", "/upd@te"}, false},
        {{"-s", "-f", "/upd@te"}, false},
        // Directory glued to the option: there is no second word.
        {{"-b/upd@te"}, false},
        {{"/no/such/dir", "-b", "/upd@te"}, false},
    };
    int expectedFailures = 0;
    for (const Case &c : cases) {
        appliance::RunResult r = app->RunUpdater(c.args, kUpdater);
        std::string words;
        for (const std::string &w : c.args) words += w + " ";
        if (c.entered) {
            EXPECT_NE(r.exitCode, 3) << words << "\n" << r.err;
        } else {
            EXPECT_EQ(r.exitCode, 3) << words << "\n" << r.err;
            ++expectedFailures;
        }
    }
    std::vector<std::string> messages = UpdaterMessages();
    int chdirFailures = 0;
    for (const std::string &m : messages)
        if (m == "fail to chdir, errno = 2, No such file or directory") ++chdirFailures;
    EXPECT_EQ(chdirFailures, expectedFailures) << SyslogDump();
    EXPECT_FALSE(app->Exists("/tmp/update.progress"));
}

// The NCQ script leaves a marker so that its runs can be counted.
const appliance::FileSpec NcqScript(int exitStatus) {
    return {kNcqScript, "#!/bin/sh\necho run >> /tmp/ncq.runs\nexit " + std::to_string(exitStatus) + "\n", 0755};
}

TEST_F(EntryTest, NetworkInstallRunsTheNcqScriptAndIgnoresPreCheckAndHooks) {
    struct Case {
        const char *name;
        bool initrd;
        int scriptExit;
        bool ran;
        bool done;
    } cases[] = {
        {"installed system", true, 0, false, false},
        {"network install, script succeeds", false, 0, true, true},
        {"network install, script fails", false, 1, true, false},
    };
    for (const Case &c : cases) {
        config = appliance::Config{};
        config.initrd = c.initrd;
        config.files.push_back(NcqScript(c.scriptExit));
        ASSERT_NO_FATAL_FAILURE(StartWithUpdater());
        EXPECT_EQ(app->RunUpdater({"-k", "pre", "-p"}, kUpdater).signal, 0) << c.name;
        EXPECT_EQ(app->Exists("/tmp/ncq.runs"), c.ran) << c.name;
        EXPECT_EQ(Logged("Disable NCQ done"), c.done) << c.name << "\n" << SyslogDump();
        // In network install "-p" and "-k" are ignored and the update run follows.
        EXPECT_EQ(UpdateRunRan(), !c.initrd) << c.name << "\n" << SyslogDump();
        app.reset();
    }
}

TEST_F(EntryTest, NetworkInstallWithoutNcqScriptJustGoesOn) {
    config.initrd = false;
    ASSERT_NO_FATAL_FAILURE(StartWithUpdater());
    appliance::RunResult r = app->RunUpdater({"-k", "pre"}, kUpdater);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(Logged("Disable NCQ done"));
    EXPECT_TRUE(UpdateRunRan()) << SyslogDump();
}

TEST_F(EntryTest, StatusRecordsOverwriteInPlaceAndAreDroppedWhileLocked) {
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::InsideResult r = app->RunInside([] {
        auto read = [] {
            char buf[64] = {};
            int fd = open("/tmp/update.progress", O_RDONLY);
            if (fd < 0) return std::string("<missing>");
            ssize_t n = ::read(fd, buf, sizeof buf - 1);
            close(fd);
            return std::string(buf, n > 0 ? n : 0);
        };
        int failures = 0;
        auto expect = [&](const std::string &want, int bit) {
            if (read() != want) failures |= bit;
        };
        UPDTSetProgress('C', 100);  // creates the missing file
        expect("C:100:      ", 1);
        UPDTSetProgress('R', 0);
        expect("R:0:        ", 2);
        UPDTSetProgress('P', 250);
        expect("P:100:      ", 4);
        // flock belongs to the open file description: a second one of this
        // process conflicts like another process would.
        int holder = open("/tmp/update.progress", O_RDWR);
        if (holder < 0 || flock(holder, LOCK_EX) != 0) return 64;
        UPDTSetProgress('C', -26);
        expect("P:100:      ", 8);
        close(holder);
        UPDTSetProgress('C', -26);
        expect("C:-26:      ", 16);
        // A missing text writes nothing to the log.
        UPDTLog(nullptr);
        if (access("/var/log/velmupdate.log", F_OK) == 0) failures |= 32;
        // A link planted in the file's place is never followed: neither to create
        // what it names nor to write into an existing file. It is replaced by a file.
        if (unlink("/tmp/update.progress") != 0 || symlink("/tmp/victim", "/tmp/update.progress") != 0) return 128;
        UPDTSetProgress('A', 10);
        if (access("/tmp/victim", F_OK) == 0) failures |= 256;
        int victim = open("/tmp/victim", O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (victim < 0 || write(victim, "keep", 4) != 4) return 129;
        close(victim);
        UPDTSetProgress('P', 0);
        char kept[16] = {};
        victim = open("/tmp/victim", O_RDONLY);
        if (victim < 0 || ::read(victim, kept, sizeof kept - 1) < 0 || strcmp(kept, "keep") != 0) failures |= 512;
        if (victim >= 0) close(victim);
        return failures;
    });
    ASSERT_TRUE(r.completed) << r.err;
    EXPECT_EQ(r.result, 0) << "failed checks (bits): " << r.result;
    EXPECT_TRUE(logmatch::Logged(*app, "shared_path_take.c", "/tmp/update.progress was a symbolic link of uid 0, replaced"))
        << SyslogDump();
}

TEST_F(EntryTest, PreCheckReadsTheSentenceTableOfTheLanguageCutTo7Characters) {
    // An old system makes the pre-check answer with the "not_enough_version" sentence of its language.
    config.version = gatetest::SysVersion(5, 0, 5564);
    ASSERT_NO_FATAL_FAILURE(StartWithUpdater());
    for (const char *language : {"enu", "cht", "abcdefg", "abcdefghij"})
        ASSERT_TRUE(app->WriteFile(std::string("/upd@te/texts/") + language + "/strings",
                                   std::string("not_enough_version=in ") + language + "\n"));
    struct Case {
        std::vector<std::string> args;
        const char *language;
    } cases[] = {
        {{"-p"}, "enu"},
        {{"-l", "", "-p"}, "enu"},
        {{"-l", "abcdefghij", "-p"}, "abcdefg"},
        {{"-p", "-l", "cht"}, "cht"},
        // The pre-check comes before the hooks in the dispatch.
        {{"-k", "pre", "-l", "cht", "-p"}, "cht"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        appliance::RunResult r = app->RunUpdater(c.args, kUpdater);
        EXPECT_EQ(r.exitCode, 62) << r.err << SyslogDump();
        EXPECT_EQ(app->ReadFile("/tmp/customized_reason").value_or("<missing>"),
                  std::string("can_continue=no\nreason=in ") + c.language + "\n");
    }
}

// Network install with a disk whose system is build 7321; "-d" then reads the patch at gVolume.
class DiskCheckTest : public EntryTest {
protected:
    void StartWithDisk(bool emmcBoot) {
        config.initrd = false;
        if (emmcBoot) config.defaultsInfo = appliance::Config::DefaultInfo() + "support_emmc_boot=\"Yes\"\n";
        config.disk = gatetest::SystemDisk(16384, 1333332, gatetest::InstalledFiles(gatetest::SysVersion(6, 2, 7321)));
        ASSERT_NO_FATAL_FAILURE(StartWithUpdater());
    }
};

TEST_F(DiskCheckTest, ReadsThePatchAtTheVolumeArgumentCutTo31Characters) {
    const std::string cut = "/upd@te/" + std::string(23, 'a');  // 31 characters
    const std::string full = cut + std::string(9, 'b');          // 40 characters
    ASSERT_NO_FATAL_FAILURE(StartWithDisk(false));
    // Only the cut path holds a patch that is too old for the disk's system.
    ASSERT_TRUE(app->WriteFile(cut + "/VERSION", gatetest::PatchVersion(7000)));
    ASSERT_TRUE(app->WriteFile(full + "/VERSION", gatetest::PatchVersion(7321)));
    EXPECT_EQ(app->RunUpdater({"-d", full}, kUpdater).exitCode, 10) << SyslogDump();
    EXPECT_EQ(app->RunUpdater({"-d", full.substr(0, 32)}, kUpdater).exitCode, 10) << SyslogDump();
    ASSERT_TRUE(app->WriteFile(cut + "/VERSION", gatetest::PatchVersion(7321)));
    EXPECT_EQ(app->RunUpdater({"-d", full}, kUpdater).exitCode, 0) << SyslogDump();
}

TEST_F(DiskCheckTest, GroupUpdateOnEmmcModelsPointsTheVolumeAtTmp) {
    struct Case {
        bool emmc;
        std::vector<std::string> args;
        int exitCode;  // 7: no patch "VERSION" in "/tmp"
    } cases[] = {
        {true, {"-d", "/upd@te", "-g"}, 7},
        {true, {"-g", "-d", "/upd@te"}, 0},
        {false, {"-d", "/upd@te", "-g"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.emmc ? "eMMC: " : "") + c.args[0] + " " + c.args.back());
        config = appliance::Config{};
        ASSERT_NO_FATAL_FAILURE(StartWithDisk(c.emmc));
        ASSERT_TRUE(app->WriteFile("/upd@te/VERSION", gatetest::PatchVersion(7321)));
        EXPECT_EQ(app->RunUpdater(c.args, kUpdater).exitCode, c.exitCode) << SyslogDump();
        app.reset();
    }
}

TEST_F(EntryTest, HugeArgumentsAreCutWithoutHarm) {
    ASSERT_NO_FATAL_FAILURE(StartWithUpdater());
    const std::string huge(10000, 'x');
    appliance::RunResult r = app->RunUpdater({"-v", huge, "-l", huge, "-r", huge, "-k", "pre"}, kUpdater);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = app->RunUpdater({"-a", "/" + huge}, kUpdater);
    EXPECT_EQ(r.exitCode, 255) << r.err;
    EXPECT_TRUE(Logged("fail to verify recover patch at /" + huge.substr(0, 30) + "/.velm/patch")) << SyslogDump();
}

}  // namespace
