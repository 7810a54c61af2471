// Version records, the upgrade gate and the pre-check inside the simulated appliance.
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "gate_support.h"
#include "support/log_match.h"
#include "updater/checks/gate.h"
#include "updater/checks/versioninfo.h"

namespace {

using namespace gatetest;

// The message file begins with this text when installed packages block the upgrade. The blocking
// names follow it, joined by "<br>".
constexpr const char kPackagesPrefix[] =
    "<span style=\"color:red\">The following installed packages are not supported in ORVO 6.0. You must "
    "uninstall/disable the packages below before upgrading to ORVO 6.0.</span><br><br>";

// ---- version records: codes and the messages they log ----

struct RecordCase {
    const char *name;
    // False means the case's version becomes the system's own VERSION and is read from "/".
    bool patch;                 // read the patch record from /upd@te, else the system record of "/"
    std::string version;        // the VERSION file
    std::optional<std::string> info;  // the system's velminfo.conf
    // The file mode of the patch VERSION. 0044 leaves the owner without read permission.
    mode_t mode;
    // The expected exit code: 6 for the system record, 7 for the patch record, 8 for a missing
    // unique in velminfo.conf and 9 for a 129-character unique.
    int code;
    const char *logged;         // expected syslog text, or nullptr
};

// The text without the line of key.
std::string WithoutKey(const std::string &text, const std::string &key) {
    // The search needs a newline before the key, so "extractsize" does not match the
    // "packageextractsize" line, and a key on the first line is never removed.
    size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return text;
    // Keeps the text up to and including the newline before the key's line, then continues after
    // that line's own newline. For example, key "b" in "a=1\nb=2\nc=3\n" gives at = 3, keeps
    // "a=1\n" and resumes at index 8, giving "a=1\nc=3\n".
    return text.substr(0, at + 1) + text.substr(text.find('\n', at + 1) + 1);
}

TEST_F(ApplianceTest, VersionRecordsRefuseWithCodeAndMessage) {
    const std::string valid = PatchVersion(7321);
    // Cuts the record just before the hdpack size key, dropping that key and every line after it.
    std::string noHdpack = valid.substr(0, valid.find("velmhdpackimgextractsize"));
    const RecordCase cases[] = {
        {"system 0.99", false, SysVersion(0, 99, 7000), appliance::Config::DefaultInfo(), 0644, 6,
         "bad buildnumber or version of system in [/]: 7000, 0, 99"},
        {"system build 0", false, SysVersion(6, 2, 0), appliance::Config::DefaultInfo(), 0644, 6, "bad buildnumber or version of system"},
        {"system without unique", false, SysVersion(6, 2, 7000), std::string("os_name=ORVO\n"), 0644, 8,
         "fail to read company in //etc.defaults/velminfo.conf"},
        {"system major missing", false, "minorversion=2\nbuildphase=0\nbuildnumber=7000\n", appliance::Config::DefaultInfo(), 0644, 6,
         "fail to read major version in //etc.defaults/VERSION"},
        {"patch empty", true, "", std::nullopt, 0644, 7, "the file [/upd@te/VERSION]"},
        {"patch not owner-readable", true, valid, std::nullopt, 0044, 7, "the file [/upd@te/VERSION]"},
        {"system minor missing", false, "majorversion=6\nbuildphase=0\nbuildnumber=7000\n", appliance::Config::DefaultInfo(),
         0644, 6, "fail to read minor version in //etc.defaults/VERSION"},
        {"system buildphase missing", false, "majorversion=6\nminorversion=2\nbuildnumber=7000\n",
         appliance::Config::DefaultInfo(), 0644, 6, "fail to read buildphase in //etc.defaults/VERSION"},
        {"system buildnumber missing", false, "majorversion=6\nminorversion=2\nbuildphase=0\n",
         appliance::Config::DefaultInfo(), 0644, 6, "fail to read buildnumber in //etc.defaults/VERSION"},
        {"system buildnumber not numeric", false, "majorversion=6\nminorversion=2\nbuildphase=0\nbuildnumber=abc\n",
         appliance::Config::DefaultInfo(), 0644, 6, "bad buildnumber or version of system in [/]: abc, 6, 2"},
        {"patch without hdpack size", true, noHdpack, std::nullopt, 0644, 7, "Fail to get velmhdpack size"},
        {"patch without major", true, WithoutKey(valid, "majorversion"), std::nullopt, 0644, 7,
         "Fail to read new major version"},
        {"patch without minor", true, WithoutKey(valid, "minorversion"), std::nullopt, 0644, 7,
         "Fail to read new minor version"},
        {"patch without buildphase", true, WithoutKey(valid, "buildphase"), std::nullopt, 0644, 7,
         "Fail to read new build phase"},
        {"patch without buildnumber", true, WithoutKey(valid, "buildnumber"), std::nullopt, 0644, 7,
         "Fail to read new build number"},
        {"patch without extract size", true, WithoutKey(valid, "extractsize"), std::nullopt, 0644, 7,
         "Fail to get patch size"},
        {"patch without package size", true, WithoutKey(valid, "packageextractsize"), std::nullopt, 0644, 7,
         "Fail to get package size"},
        {"patch without indexdb size", true, WithoutKey(valid, "indexdbextractsize"), std::nullopt, 0644, 7,
         "Fail to get indexdb size"},
        {"patch unique 129", true, "unique=" + std::string(129, 'u') + "\n" + valid.substr(valid.find('\n') + 1),
         std::nullopt, 0644, 9, nullptr},
        {"patch 0.99", true, PatchVersion(7321, 1, 1, kUnique, 0, 99), std::nullopt, 0644, 7,
         "bad buildnumber or version of patch in [/upd@te/VERSION]: 7321, 0, 99"},
    };
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.name);
        // For patch cases the system gets a valid 6.2 build 7000 record, and the case's text is
        // written to /upd@te/VERSION instead.
        config.version = c.patch ? SysVersion(6, 2, 7000) : c.version;
        config.defaultsInfo = c.info ? *c.info : appliance::Config::DefaultInfo();
        ASSERT_NO_FATAL_FAILURE(Start());
        if (c.patch) {
            ASSERT_TRUE(app->WriteFile("/upd@te/VERSION", c.version, c.mode));
        }
        bool patch = c.patch;
        appliance::InsideResult r = app->RunInside([patch] {
            UPDT_EXIT error = UPDT_EXIT::Success;
            int rc;
            if (patch) {
                PATCH_VERSION_INFO info = {};
                rc = UPDTGetPatchVersionInfo("/upd@te", &info, &error);
            } else {
                SYSTEM_VERSION_INFO info = {};
                rc = UPDTGetSysVersionInfo("/", &info, &error);
            }
            // 0 is success and otherwise the reported exit code. 99 marks a failure that left the
            // error unset, which no row expects.
            return rc == 0 ? 0 : (error != UPDT_EXIT::Success ? UPDTExitCode(error) : 99);
        });
        EXPECT_TRUE(r.completed);
        EXPECT_EQ(r.result, c.code);
        if (c.logged) {
            // Record failures are logged under updater_util.c, not updater.c.
            EXPECT_TRUE(logmatch::Logged(*app, "updater_util.c", c.logged)) << SyslogDump();
        }
        app.reset();
    }
}

// velminfo.conf holds only the unique, so the OS name must default to "ORVO". With minor 105 the
// expected version number is 605, while 6.2 gives 602 elsewhere.
TEST_F(ApplianceTest, SystemRecordDefaultsOsNameToOrvo) {
    config.version = SysVersion(6, 105, 7000);
    config.defaultsInfo = std::string("unique=\"") + kUnique + "\"\n";
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::InsideResult r = app->RunInside([] {
        SYSTEM_VERSION_INFO info = {};
        UPDT_EXIT error = UPDT_EXIT::Success;
        // A failed read is returned negated so it cannot be mistaken for a version number. -100
        // flags a wrong OS name.
        if (UPDTGetSysVersionInfo("/", &info, &error) != 0) return -UPDTExitCode(error);
        return std::string(info.osName) == "ORVO" ? info.versionNumber : -100;
    });
    EXPECT_EQ(r.result, 605);
}

// ---- the version gate ----

struct GateCase {
    const char *name;
    int sysMajor, sysMinor, sysBuild;
    int patchMajor, patchBuild;
    std::vector<std::string> packages;
    bool networkInstall, onDisk;
    // The code from UPDTExitCode: 10 for builds, 13 for major 1 and 20 for refusals that leave a
    // sentence.
    int code;                    // 0 accepted
    std::optional<std::string> message;  // "extramsg" left, nullopt: no message file
};

// The minimums differ by starting version: 4.2 must reach 4.3, 2.0 must reach 2.1, and 5.0 build
// 5564 must reach 5.2-5565. Network install skips the minimum and the packages but still compares
// builds. Blocking packages are listed in the gate's own order, not the installed order. A
// directory named "PomrekVesaTolvi" is reported as "Pomrek". Major 1 is refused with 13 before
// packages are looked at.
TEST_F(ApplianceTest, GateDecidesAndLeavesItsSentence) {
    const GateCase cases[] = {
        {"402 below minimum", 4, 2, 5000, 6, 7321, {}, false, false, 20, "Please upgrade to ORVO 4.3 first."},
        {"200 below minimum", 2, 0, 3000, 6, 7321, {}, false, false, 20, "Please upgrade to ORVO 2.1 first."},
        {"5564 at 500", 5, 0, 5564, 6, 7321, {}, false, false, 20, "Please upgrade to ORVO 5.2-5565 first."},
        {"402 network install newer", 4, 2, 5000, 6, 7321, {}, true, false, 0, std::nullopt},
        {"402 network install older", 4, 2, 5000, 6, 4999, {}, true, false, 10, std::nullopt},
        {"5565 not held to minimum", 5, 2, 5565, 6, 7321, {}, false, false, 0, std::nullopt},
        {"7277 with qMurph", 6, 1, 7277, 6, 7321, {"qMurph"}, false, false, 20, std::string(kPackagesPrefix) + "qMurph"},
        {"7278 ignores packages", 6, 1, 7278, 6, 7321, {"qMurph"}, false, false, 0, std::nullopt},
        {"packages 1 and 12", 6, 1, 7000, 6, 7321, {"Ormsbane", "Tyvrone"}, false, false, 20,
         std::string(kPackagesPrefix) + "Tyvrone<br>Ormsbane"},
        {"package 6 by directory", 6, 1, 7000, 6, 7321, {"PomrekVesaTolvi"}, false, false, 20,
         std::string(kPackagesPrefix) + "Pomrek"},
        {"packages ignored in network install", 6, 1, 7000, 6, 7321, {"qMurph"}, true, false, 0, std::nullopt},
        {"equal builds in analysis", 6, 2, 7321, 6, 7321, {}, false, false, 10, std::nullopt},
        {"equal builds on disk", 6, 2, 7321, 6, 7321, {}, false, true, 0, std::nullopt},
        {"equal builds in network install", 6, 2, 7321, 6, 7321, {}, true, false, 0, std::nullopt},
        {"older patch on disk", 6, 2, 7321, 6, 7320, {}, true, true, 10, std::nullopt},
        {"system major 1 first", 1, 0, 3000, 6, 7321, {"qMurph"}, false, false, 13, std::nullopt},
        {"patch major 1", 6, 2, 7000, 1, 7321, {}, false, false, 13, std::nullopt},
    };
    for (const GateCase &c : cases) {
        SCOPED_TRACE(c.name);
        config.enabledPackages = c.packages;
        ASSERT_NO_FATAL_FAILURE(Start());
        // The case is captured by copy, so the lambda carries all its fields inside the appliance.
        appliance::InsideResult r = app->RunInside([c] {
            SYSTEM_VERSION_INFO sys = {};
            sys.major = c.sysMajor;
            sys.minor = c.sysMinor;
            // The version number comes from UPDTVersionNumber, as the record reader would compute
            // it, rather than being written by hand.
            sys.versionNumber = UPDTVersionNumber(c.sysMajor, c.sysMinor);
            sys.buildNumber = c.sysBuild;
            PATCH_VERSION_INFO patch = {};
            patch.major = c.patchMajor;
            patch.buildNumber = c.patchBuild;
            UPDT_EXIT error = UPDT_EXIT::Success;
            int rc = UPDTCheckVersion(&sys, &patch, c.networkInstall, c.onDisk, &error);
            // 99 would mean a refusal that set no error.
            return rc == 0 ? 0 : (error != UPDT_EXIT::Success ? UPDTExitCode(error) : 99);
        });
        EXPECT_TRUE(r.completed);
        EXPECT_EQ(r.result, c.code) << SyslogDump();
        // The message file must hold the expected sentence, or must not exist for nullopt.
        gatetest::ExpectMessageFile(*app, c.message);
        app.reset();
    }
}

// An empty system product version is shown as "6.2.0" before the build; a set one is printed as it
// is. The patch side joins its product version and build: "6.3.7321".
TEST_F(ApplianceTest, GateLogsTheUpgradeInTheUpdateLog) {
    struct Case {
        const char *product;
        const char *line;
    } cases[] = {{"", "\tUpgrade from version 6.2.0.7000 to version 6.3.7321\n"},
                 {"6.2.1", "\tUpgrade from version 6.2.1.7000 to version 6.3.7321\n"}};
    for (const Case &c : cases) {
        ASSERT_NO_FATAL_FAILURE(Start());
        std::string product = c.product;
        appliance::InsideResult r = app->RunInside([product] {
            // Fields are set by position; the product version is filled just below.
            SYSTEM_VERSION_INFO sys = {6, 2, 602, 7000, 0, {}, {}, {}};
            snprintf(sys.productVersion, sizeof sys.productVersion, "%s", product.c_str());
            PATCH_VERSION_INFO patch = {};
            snprintf(patch.productVersion, sizeof patch.productVersion, "6.3");
            patch.major = 6;
            patch.buildNumber = 7321;
            UPDT_EXIT error = UPDT_EXIT::Success;
            return UPDTCheckVersion(&sys, &patch, false, false, &error);
        });
        // The gate must accept, because both log checks below expect lines that only an accepted
        // upgrade writes.
        EXPECT_EQ(r.result, 0);
        std::string log = app->ReadFile("/var/log/velmupdate.log").value_or("");
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_TRUE(app->SyslogContains("orgBuildNumber = 7000, newBuildNumber=7321")) << SyslogDump();
        app.reset();
    }
}

// ---- the volume space test ----

TEST_F(ApplianceTest, VolumeSpaceNeedsStrictlyMoreThanTheNeed) {
    // The volume must have strictly more room than the need. Equal sizes give Short. An external
    // USB volume, or no volume at all, gives Pass.
    struct Case {
        const char *name;
        const char *mount;
        int64_t sizeKiB, needKiB;
        VolumeSpace expected;
    } cases[] = {
        {"only an external volume", "/volumeUSB1/usbshare1-1", 1024, 1000000, VolumeSpace::Pass},
        {"no volume at all", nullptr, 0, 1000000, VolumeSpace::Pass},
        {"need equals available", "/volume1", 1000000, 1000000, VolumeSpace::Short},
        {"need one below available", "/volume1", 1000000, 999999, VolumeSpace::Pass},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Start());
        if (c.mount) {
            ASSERT_TRUE(MountVolume(*app, c.mount, c.sizeKiB));
        }
        int64_t need = c.needKiB;
        appliance::InsideResult r =
            app->RunInside([need] { return static_cast<int>(UPDTVolumeSpaceTest(need, "CheckPackageSize", "updater.c")); });
        EXPECT_EQ(r.result, static_cast<int>(c.expected)) << SyslogDump();
        app.reset();
    }
}

// ---- the pre-check (-p) of the real updater ----

constexpr const char kSelf[] = "/upd@te/updater";
// The sentence table the pre-check reads for its texts.
constexpr const char kStrings[] = "/upd@te/texts/enu/strings";
// The %s in not_enough_version receives the required version, for example "ORVO 5.2-5565".
const std::string kTable =
    "not_enough_version=\"Please update to %s before this one.\"\n"
    "incompatible_desc=\"<b>Will stop working:</b>\"\n"
    "never_support_desc=\"<b>Never supported:</b>\"\n"
    "full_volume_desc=\"<b>No room on the volume.</b>\"\n"
    "confirm_continue=\"Continue?\"\n";
// Opens each package item in the reason text.
const std::string kItem = "<li style=\"list-style-position: inside;\">";

struct PreCheckCase {
    const char *name;
    std::string sysVersion;
    std::string info;
    std::vector<std::string> packages;
    std::optional<std::string> table;  // nullopt: no sentence table
    // 0 means no internal volume is mounted.
    int64_t volumeKiB;                 // 0: no internal volume
    // 62 when the pre-check has something to report or cannot read its sentences, 0 otherwise.
    int exitCode;
    std::optional<std::string> answer;  // nullopt: no answer file
    const char *logged;                 // a line the pre-check logs under its own module, or nullptr
    // Set only by the overflow row. Every other row keeps 1000 KiB.
    int64_t packageKiB = 1000;          // the patch's package archive
};

// The old-system row reads a velminfo.conf without an OS name and still names ORVO. The both-lists
// row reports "KPaxel" as "kPaxel". A missing sentence key gives empty text. When
// not_enough_version is missing, the old system is not blocked. In the hostile sentence only the
// first %s receives the version and "%%" becomes "%", while %n, %d and the later %s are copied as
// text.
TEST_F(ApplianceTest, PreCheckAnswers) {
    const std::string noOsName = std::string("unique=\"") + kUnique + "\"\n";
    const PreCheckCase cases[] = {
        {"old system blocked", SysVersion(5, 0, 5564), noOsName, {}, kTable, 0, 62,
         "can_continue=no\nreason=Please update to ORVO 5.2-5565 before this one.\n", "Version not enough"},
        {"nothing to say", SysVersion(6, 2, 7000), appliance::Config::DefaultInfo(), {}, kTable, 0, 0, "can_continue=yes\nreason=\n", "CheckPackageSizeFullVolume, err=0"},
        {"only package 11", SysVersion(6, 2, 7000), appliance::Config::DefaultInfo(), {"WispGondolar"}, kTable, 0, 62,
         "can_continue=yes\nreason=<b>Never supported:</b>" + kItem + "WispGondolar</li><br><br>Continue?\n", nullptr},
        {"both lists", SysVersion(6, 2, 7000), appliance::Config::DefaultInfo(), {"Ormsbane", "KPaxel", "WispGondolar", "Tyvrone"}, kTable, 0,
         62,
         "can_continue=yes\nreason=<b>Will stop working:</b>" + kItem + "Tyvrone</li>" + kItem +
             "kPaxel</li><br><b>Never supported:</b>" + kItem + "Ormsbane</li>" + kItem +
             "WispGondolar</li><br><br>Continue?\n", nullptr},
        {"volume short", SysVersion(6, 2, 7000), appliance::Config::DefaultInfo(), {}, kTable, 1024, 62,
         "can_continue=yes\nreason=<b>No room on the volume.</b><br>Continue?\n", "CheckPackageSizeFullVolume, err=-1"},
        {"package size whose double passes 64 bits", SysVersion(6, 2, 7000), appliance::Config::DefaultInfo(), {}, kTable, 1024,
         62, "can_continue=yes\nreason=<b>No room on the volume.</b><br>Continue?\n", "CheckPackageSizeFullVolume, err=-1",
         5000000000000000000},
        {"volume short without sentences", SysVersion(6, 2, 7000), appliance::Config::DefaultInfo(), {}, std::string("x=1\n"), 1024, 62,
         "can_continue=yes\nreason=<br>\n", nullptr},
        {"old system without sentence goes on", SysVersion(5, 0, 5564), appliance::Config::DefaultInfo(), {}, std::string("x=1\n"), 0, 0,
         "can_continue=yes\nreason=\n", nullptr},
        {"hostile sentence", SysVersion(4, 2, 5000), appliance::Config::DefaultInfo(), {},
         std::string("not_enough_version=%n%s%s%n %d%%\n"), 0, 62,
         "can_continue=no\nreason=%nORVO 4.3%s%n %d%\n", nullptr},
        {"no sentence table", SysVersion(6, 2, 7000), appliance::Config::DefaultInfo(), {}, std::nullopt, 0, 62, std::nullopt,
         "Failed to get strings! /upd@te/texts/enu/strings[0x"},
    };
    for (const PreCheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        config.version = c.sysVersion;
        config.defaultsInfo = c.info;
        config.enabledPackages = c.packages;
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(app->InstallUpdater(kSelf));
        // package archive of 1000 KiB: twice that does not fit a 1024 KiB volume
        ASSERT_TRUE(app->WriteFile("/upd@te/VERSION", PatchVersion(7321, 100000, c.packageKiB)));
        if (c.table) {
            ASSERT_TRUE(app->WriteFile(kStrings, *c.table));
        }
        if (c.volumeKiB) {
            ASSERT_TRUE(MountVolume(*app, "/volume1", c.volumeKiB));
        }
        // A stale answer is planted so each case proves the pre-check rewrote the file. Without a
        // sentence table it must remove the file instead.
        ASSERT_TRUE(app->WriteFile("/tmp/customized_reason", "stale=1\n"));
        appliance::RunResult r = app->RunUpdater({"-p"}, kSelf);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err << SyslogDump();
        std::optional<std::string> answer = app->ReadFile("/tmp/customized_reason");
        if (c.answer) {
            EXPECT_EQ(answer.value_or("<missing>"), *c.answer);
        } else {
            // Streams the leftover answer only when the file exists, which is exactly when this
            // check fails.
            EXPECT_FALSE(answer.has_value()) << *answer;
        }
        if (c.logged) {
            EXPECT_TRUE(logmatch::Logged(*app, "updater_util.c", c.logged)) << SyslogDump();
        }
        app.reset();
    }
}

// The pre-check reads the patch where the update run finds it: the folder of the program's
// own file, or "upd@te" on the volume for a program started by a bare name (found on PATH),
// never the working directory.
TEST_F(ApplianceTest, PreCheckFindsThePatchAsTheRunDoes) {
    config.version = SysVersion(6, 2, 7000);
    ASSERT_NO_FATAL_FAILURE(Start());
    // Only the volume copy exists, so either launch must locate /volume1/upd@te.
    ASSERT_TRUE(app->InstallUpdater("/volume1/upd@te/updater"));
    ASSERT_TRUE(app->WriteFile("/volume1/upd@te/VERSION", PatchVersion(7321, 100000, 1000)));
    ASSERT_TRUE(app->WriteFile("/volume1/upd@te/texts/enu/strings", kTable));
    for (const char *command : {"cd / && PATH=/volume1/upd@te:$PATH exec updater -p",
                                "cd /tmp && exec /volume1/upd@te/updater -p"}) {
        SCOPED_TRACE(command);
        // Removed before each launch, so the answer checked afterwards was written by that launch.
        app->Remove("/tmp/customized_reason");
        appliance::RunResult r = app->Run({"/bin/sh", "-c", command});
        EXPECT_EQ(r.exitCode, 0) << r.err << SyslogDump();
        // A 6.2 build 7000 system with a 1000 KiB package and no internal volume has nothing to
        // report.
        EXPECT_EQ(app->ReadFile("/tmp/customized_reason").value_or("<missing>"), "can_continue=yes\nreason=\n");
    }
}

}  // namespace
