// Capacity checks, the analysis, the disk version check (-d) and the shell
// operations for "/tmpRoot" inside the simulated appliance.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "gate_support.h"
#include "support/log_match.h"
#include "updater/checks/analysis.h"
#include "updater/checks/versioninfo.h"
#include "updater/shell/rootmount.h"
#include "updater/shell/shell.h"

namespace {

using namespace gatetest;

// Hand-written sfdisk lines, for answers a real partition table cannot produce.
const std::string kSda1Resizeable = "/dev/sda1 2048 532129 530082 fd Linux raid autodetect";
std::string Sda3At(uint64_t start) { return "/dev/sda3 " + std::to_string(start) + " 9999999 1000000 fd Linux"; }

// ---- system partition ----

TEST_F(ApplianceTest, SystemPartitionCapacityFromTheDiskLayout) {
    struct Case {
        const char *name;
        std::optional<appliance::DiskSpec> disk;  // a real partition table read by the appliance's sfdisk
        std::string sda1, sda3;                   // otherwise these hand-written lines
        int64_t extractKiB;
        bool sufficient;
        // When set, this text must appear in syslog under updater.c. Rows that only check the
        // answer leave it null.
        const char *logged;  // nullptr: nothing particular
    } cases[] = {
        {"resizeable fits exactly", ResizeableDisk(1333332), "", "", 361431 - 10240, true, nullptr},
        {"resizeable one KiB more", ResizeableDisk(1333332), "", "", 361431 - 10240 + 1, false,
         "System Partition is not sufficient. (361431 < 361432)"},
        {"partition 3 too low fits measured", ResizeableDisk(1333331), "", "", 265041 - 10240, true,
         "System Partition is not resizeable. (1333331)"},
        {"partition 3 too low", ResizeableDisk(1333331), "", "", 265041 - 10240 + 1, false,
         "System Partition is not sufficient. (265041 < 265042)"},
        {"other partition 1 size", SystemDisk(300000, 2000000), "", "", 150000 - 10240 + 1, false,
         "System Partition is not sufficient. (150000 < 150001)"},
        {"partition 3 empty in the table", appliance::DiskSpec{0, {{2048, 530082, 0xfd}}, std::nullopt}, "", "",
         265041 - 10240, true, "System Partition is not resizeable. (0)"},
        {"partition 3 unreadable", std::nullopt, kSda1Resizeable, "", 265041 - 10240, true,
         "RCPartitionConfigs(/dev/sda3) failed"},
        {"fifth field ends the line", std::nullopt, "/dev/sda1 2048 532129 530082 fd", Sda3At(1333332), 1, false,
         "RCPartitionConfigs(/dev/sda1) failed"},
    };
    // Each case sets config before Start so the appliance boots with that case's disk. The case
    // ends with app.reset() so the next Start boots afresh.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config.disk = c.disk;
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(c.disk ? SfdiskRecorder(*app) : SfdiskStandIn(*app, c.sda1, c.sda3));
        int64_t extract = c.extractKiB;
        // RunInside returns an int, so the boolean answer is carried as 1 or 0.
        appliance::InsideResult r = app->RunInside([extract] { return UPDTIsSysPartitionSufficient(extract) ? 1 : 0; });
        EXPECT_TRUE(r.completed);
        EXPECT_EQ(r.result, c.sufficient ? 1 : 0) << SyslogDump();
        if (c.logged) {
            EXPECT_TRUE(logmatch::Logged(*app, "updater.c", c.logged)) << SyslogDump();
        }
        // Whichever sfdisk answered, the call log must show that partition 1 of /dev/sda was
        // listed in sectors.
        EXPECT_NE(app->ReadFile("/tmp/sfdisk.calls").value_or("").find("-l -uS -N1 /dev/sda\n"), std::string::npos);
        app.reset();
    }
}

// On a RAID model the capacity is the size of /dev/md0, here 2097152 KiB, with the same 10240 KiB
// added to the need. So 2086912 + 10240 = 2097152 fits, and 2086913 fails and logs "2097152 <
// 2097153".
TEST_F(ApplianceTest, RaidSystemPartitionBoundary) {
    struct Case {
        int64_t extractKiB;
        bool sufficient;
    } cases[] = {{2086912, true}, {2086913, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extractKiB);
        config.defaultsInfo = appliance::Config::DefaultInfo() + "supportraid=\"yes\"\n";
        config.md0KiB = 2097152;
        config.disk = ResizeableDisk();  // present, but a RAID model measures "/dev/md0" only
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(SfdiskRecorder(*app));
        int64_t extract = c.extractKiB;
        appliance::InsideResult r = app->RunInside([extract] { return UPDTIsSysPartitionSufficient(extract) ? 1 : 0; });
        EXPECT_EQ(r.result, c.sufficient ? 1 : 0) << SyslogDump();
        EXPECT_EQ(logmatch::Logged(*app, "updater.c", "System Partition is not sufficient. (2097152 < 2097153)"), !c.sufficient)
            << SyslogDump();
        // The sfdisk call log must not exist, which shows that the RAID path never runs sfdisk
        // even though a disk is present.
        EXPECT_FALSE(app->Exists("/tmp/sfdisk.calls"));
        app.reset();
    }
}

// No md0 size is configured here. Opening /dev/md0 fails, and the check answers insufficient even
// for a 1 KiB extract.
TEST_F(ApplianceTest, RaidDeviceMissingIsNotSufficient) {
    config.defaultsInfo = appliance::Config::DefaultInfo() + "supportraid=\"yes\"\n";
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::InsideResult r = app->RunInside([] { return UPDTIsSysPartitionSufficient(1) ? 1 : 0; });
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "Failed to open [/dev/md0]")) << SyslogDump();
}

TEST_F(ApplianceTest, PartitionQueryStripsDevPrefixAndReportsFields) {
    appliance::DiskSpec disk;
    // Entry 2 is all zeros, which is how an unused slot reads. Entry 3 has id 0x83, which differs
    // from entry 1's 0xfd so the id is really read per partition.
    disk.partitions = {{2048, 530082, 0xfd}, {0, 0, 0}, {1333332, 1000000, 0x83}};
    config.disk = disk;
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(SfdiskRecorder(*app));
    appliance::InsideResult r = app->RunInside([] {
        uint64_t start = 0, id = 0;
        // The short name "sda" and "/dev/sda" both query /dev/sda. The result is the size in
        // sectors, and the start and id are written through the out-pointers when they are given.
        int64_t a = RCPartitionConfigs(3, "sda", &start, &id);
        // Null out-pointers are accepted, and the size is still returned.
        int64_t b = RCPartitionConfigs(3, "/dev/sda", nullptr, nullptr);
        bool three = a == 1000000 && b == 1000000 && start == 1333332 && id == 0x83;
        int64_t one = RCPartitionConfigs(1, "sda", &start, &id);
        bool first = one == 530082 && start == 2048 && id == 0xfd;
        int64_t empty = RCPartitionConfigs(2, "sda", &start, &id);  // an unused entry: size 0 at sector 0
        bool unused = empty == 0 && start == 0 && id == 0;
        int64_t none = RCPartitionConfigs(5, "sda", &start, &id);  // beyond the table: sfdisk prints nothing
        // Index 0 returns -1 without running sfdisk, as the call log below shows: it has no "-N0"
        // line.
        int64_t bad = RCPartitionConfigs(0, "sda", &start, &id);
        // All checks are folded into a single 1 or 0 so that one expectation covers them.
        return three && first && unused && none == -1 && bad == -1 ? 1 : 0;
    });
    EXPECT_EQ(r.result, 1);
    // The exact log fixes both the call count and the order: one sfdisk call per valid index, with
    // the prefix stripped to the same device.
    EXPECT_EQ(app->ReadFile("/tmp/sfdisk.calls").value_or(""),
              "-l -uS -N3 /dev/sda\n-l -uS -N3 /dev/sda\n-l -uS -N1 /dev/sda\n-l -uS -N2 /dev/sda\n-l -uS -N5 /dev/sda\n");
}

// ---- the analysis ----

struct AnalysisCase {
    const char *name;
    bool networkInstall;
    std::string sysVersion;
    std::string patchVersion;
    int64_t volumeKiB;
    // Only used in network install, to give partition 1 its installed files.
    std::optional<std::string> disk;  // network install: content of the disk's VERSION ("" empty disk, nullopt: mount fails)
    // The value UPDTExitCode gives for the analysis result; 0 means accepted.
    int code;
    // The expected text of the message file; nullopt means no message file is left.
    std::optional<std::string> message;
    const char *logged;
};

// The rows run against a 6.2 build 7000 system unless a row names another. The package-space row
// fails because the need, 1201.00 MB, is more than twice the 614400 KiB (600 MB) package, against
// a 1024 KiB volume. Build 7278 skips that check. In network install the patch is refused by the
// gate before any version read from the disk counts, yet the disk is still mounted and unmounted.
TEST_F(ApplianceTest, AnalysisOrderCodesAndMessages) {
    const std::string sys = SysVersion(6, 2, 7000);
    const AnalysisCase cases[] = {
        {"accepted", false, sys, PatchVersion(7321), 100 * 1024, std::nullopt, 0, std::nullopt, nullptr},
        {"package space short", false, sys, PatchVersion(7321, 100000, 614400), 1024, std::nullopt, 16,
         "Insufficient capacity for update. Please make sure the volume has at least 1201.00 MB available.",
         "CheckPackageSize, err=-1"},
        {"build 7278 skips package space", false, SysVersion(6, 2, 7278), PatchVersion(7321, 100000, 614400), 1024,
         std::nullopt, 0, std::nullopt, nullptr},
        {"system partition short", false, sys, PatchVersion(7321, 351192), 100 * 1024, std::nullopt, 16,
         "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.",
         nullptr},
        // Absurd sizes are simply too big: the need saturates instead of wrapping around.
        {"extract size near the 64-bit maximum", false, sys, PatchVersion(7321, INT64_MAX - 100), 100 * 1024,
         std::nullopt, 16,
         "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.",
         nullptr},
        {"package size whose double passes 64 bits", false, sys, PatchVersion(7321, 100000, 5000000000000000000), 1024,
         std::nullopt, 16,
         "Insufficient capacity for update. Please make sure the volume has at least 9007199254740992.00 MB available.",
         "CheckPackageSize, err=-1"},
        {"identity mismatch", false, sys, PatchVersion(7321, 1000, 1000, "other_model"), 100 * 1024, std::nullopt, 12,
         std::nullopt, "Org Unique = [orvo_x86_vs100], New Unique=[other_model]"},
        {"patch record unusable", false, sys, "", 100 * 1024, std::nullopt, 7, std::nullopt, nullptr},
        {"system record unusable", false, SysVersion(6, 2, 0), PatchVersion(7321), 100 * 1024, std::nullopt, 6,
         std::nullopt, nullptr},
        {"equal builds", false, SysVersion(6, 2, 7321), PatchVersion(7321), 100 * 1024, std::nullopt, 10, std::nullopt,
         nullptr},
        {"old system", false, SysVersion(4, 2, 5000), PatchVersion(7321), 100 * 1024, std::nullopt, 20,
         "Please upgrade to ORVO 4.3 first.", nullptr},
        {"network install empty disk", true, sys, PatchVersion(7321), 100 * 1024, "", 0, std::nullopt, nullptr},
        {"network install mount fails", true, sys, PatchVersion(7321), 100 * 1024, std::nullopt, 5, std::nullopt,
         "fail to mount root partition at /tmpRoot"},
        {"network install disk equal", true, sys, PatchVersion(7321), 100 * 1024, SysVersion(6, 2, 7321), 0,
         std::nullopt, nullptr},
        {"network install disk newer", true, sys, PatchVersion(7321), 100 * 1024, SysVersion(6, 2, 7400), 10,
         std::nullopt, "orgBuildNumber = 7400, newBuildNumber=7321"},
        {"network install refused before mount", true, sys, PatchVersion(7321, 1000, 1000, "other_model"), 100 * 1024,
         "", 12, std::nullopt, nullptr},
    };
    for (const AnalysisCase &c : cases) {
        SCOPED_TRACE(c.name);
        config.version = c.sysVersion;
        // The resizeable disk; in network install partition 1 is empty (mountable), holds an installed
        // system, or has no file system at all (the real mount fails).
        std::optional<std::vector<appliance::FileSpec>> installed;
        // An empty string gives partition 1 a file system with no files. A version gives it an
        // installed system. nullopt leaves installed unset, so partition 1 has no file system and
        // the real mount fails.
        if (c.networkInstall && c.disk) installed = c.disk->empty() ? std::vector<appliance::FileSpec>{} : InstalledFiles(*c.disk);
        config.disk = ResizeableDisk(1333332, installed);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(MountVolume(*app, "/volume1", c.volumeKiB));
        ASSERT_TRUE(app->WriteFile("/upd@te/VERSION", c.patchVersion));
        // The umount recorder makes every unmount visible in /tmp/umount.calls, including those of
        // a failed mount.
        ASSERT_TRUE(UmountRecorder(*app));
        bool ni = c.networkInstall;
        appliance::InsideResult r = app->RunInside([ni] {
            PATCH_VERSION_INFO patch;
            // Filling the record with 0x5a bytes means its unique field reads empty only if the
            // analysis wrote an empty string there.
            memset(&patch, 0x5a, sizeof patch);
            int rc = UPDTExitCode(UPDTAnalyze("/upd@te", ni, &patch));
            // the record is filled from the patch when it could be read
            if (rc != 7 && strcmp(patch.unique, "") == 0) return 98;
            return rc;
        });
        EXPECT_TRUE(r.completed);
        EXPECT_EQ(r.result, c.code) << SyslogDump();
        gatetest::ExpectMessageFile(*app, c.message);
        if (c.logged) {
            EXPECT_TRUE(logmatch::Logged(*app, "updater.c", c.logged)) << SyslogDump();
        }
        std::string umounts = app->ReadFile("/tmp/umount.calls").value_or("");
        // Every network install, including one whose mount fails, must force-unmount /tmpRoot
        // exactly once and leave nothing mounted there. Outside network install umount is never
        // called.
        if (c.networkInstall) {
            EXPECT_EQ(umounts, "2:-f /tmpRoot\n");
            EXPECT_FALSE(app->Run({"/usr/bin/mountpoint", "-q", "/tmpRoot"}).exitCode == 0) << "still mounted";
            EXPECT_EQ(app->ReadFile("/proc/mounts").value_or("").find("/dev/sda1"), std::string::npos);
        } else {
            EXPECT_EQ(umounts, "");
        }
        app.reset();
    }
}

// ---- the disk version check (-d) of the real updater ----

constexpr const char kSelf[] = "/upd@te/updater";

// The disk carries an installed system that would mount and pass. The refusal therefore comes from
// the updater not being in network install.
TEST_F(ApplianceTest, DiskCheckOutsideNetworkInstallIsRefusedQuietly) {
    config.disk = SystemDisk(16384, 1333332, InstalledFiles(SysVersion(6, 2, 7000)));  // would mount and pass
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(app->InstallUpdater(kSelf));
    ASSERT_TRUE(app->WriteFile("/upd@te/VERSION", PatchVersion(7321)));
    ASSERT_TRUE(UmountRecorder(*app));
    ASSERT_TRUE(MountRecorder(*app));
    appliance::RunResult r = app->RunUpdater({"-d", "/upd@te"}, kSelf);
    // Exit 255 comes with no progress file, no message file and no mount or umount call, so the
    // refusal happens before any disk work.
    EXPECT_EQ(r.exitCode, 255) << r.err;
    EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "Bad parameters: is network install: 0")) << SyslogDump();
    EXPECT_FALSE(app->Exists("/tmp/update.progress"));
    EXPECT_FALSE(app->Exists("/tmp/update.message"));
    EXPECT_FALSE(app->Exists("/tmp/mount.calls"));
    EXPECT_FALSE(app->Exists("/tmp/umount.calls"));
    std::string log = app->ReadFile("/var/log/velmupdate.log").value_or("");
    // The text after the first tab of the update log must be only the start line, so nothing
    // beyond startup reached the log.
    EXPECT_EQ(log.substr(log.find('\t') + 1), "Start of the update...\n");
}

// Unlike the test above, initrd is off here, and with that the -d check runs. It compares builds
// only: a 4.2 build 5000 installed system still passes a build 7321 patch, while an older patch
// gives 10 and a failed mount gives 5.
TEST_F(ApplianceTest, DiskCheckInNetworkInstall) {
    struct Case {
        const char *name;
        std::optional<std::string> disk;  // installed VERSION; "" empty disk; nullopt mount fails
        int patchBuild;
        int exitCode;
    } cases[] = {
        {"equal builds pass on disk", SysVersion(6, 2, 7321), 7321, 0},
        {"older patch refused", SysVersion(6, 2, 7321), 7000, 10},
        {"old installed system judged by build only", SysVersion(4, 2, 5000), 7321, 0},
        {"empty disk passes", "", 7321, 0},
        {"mount fails", std::nullopt, 7321, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every case before Start, because each case boots a new appliance.
        config.initrd = false;
        std::optional<std::vector<appliance::FileSpec>> installed;
        if (c.disk) installed = c.disk->empty() ? std::vector<appliance::FileSpec>{} : InstalledFiles(*c.disk);
        config.disk = SystemDisk(16384, 1333332, installed);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(app->InstallUpdater(kSelf));
        ASSERT_TRUE(app->WriteFile("/upd@te/VERSION", PatchVersion(c.patchBuild)));
        ASSERT_TRUE(UmountRecorder(*app));
        ASSERT_TRUE(MountRecorder(*app));
        appliance::RunResult r = app->RunUpdater({"-d", "/upd@te"}, kSelf);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err << SyslogDump();
        // Every case mounts /dev/sda1 on /tmpRoot once and force-unmounts it once, even when the
        // mount fails. No message file is written by -d.
        EXPECT_EQ(app->ReadFile("/tmp/mount.calls").value_or(""), "2:/dev/sda1 /tmpRoot\n");
        EXPECT_EQ(app->ReadFile("/tmp/umount.calls").value_or(""), "2:-f /tmpRoot\n");
        EXPECT_EQ(app->ReadFile("/proc/mounts").value_or("").find("/tmpRoot"), std::string::npos);
        EXPECT_FALSE(app->Exists("/tmp/update.message"));
        if (c.exitCode == 10) {
            EXPECT_TRUE(app->SyslogContains("orgBuildNumber = 7321, newBuildNumber=7000")) << SyslogDump();
        }
        app.reset();
    }
}

// ---- shell operations ----

TEST_F(ApplianceTest, ExecuteReportsOnlyAZeroExitAsSuccess) {
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::InsideResult r = app->RunInside([] {
        // Each check sets its own bit, so 15 means all four held. A non-zero exit and death by
        // signal both give -1, and so does a null command.
        return (UPDTExecute("true") == 0) + 2 * (UPDTExecute("exit 3") == -1) + 4 * (UPDTExecute("kill -9 $$") == -1) +
               8 * (UPDTExecute(nullptr) == -1);
    });
    EXPECT_EQ(r.result, 15);
    // The logged ret is the command's own exit status for "exit 3", but -1 for the killed shell.
    EXPECT_TRUE(app->SyslogContains("failed to execute cmd=[exit 3], ret = 3")) << SyslogDump();
    EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "UPDTExecute(")) << SyslogDump();
    EXPECT_TRUE(app->SyslogContains("failed to execute cmd=[kill -9 $$], ret = -1")) << SyslogDump();
}

// Device and path strings hold spaces, quotes and semicolons. The recorders must see each of them
// as one argument, and /tmp/pwned must never be created. A plain unmount passes -R and a forced
// one passes -f.
TEST_F(ApplianceTest, MountAndUnmountQuoteTheirArguments) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(app->MakeDirs("/disk"));
    ASSERT_TRUE(UmountRecorder(*app));
    ASSERT_TRUE(MountStandIn(*app, "/disk"));
    appliance::InsideResult r = app->RunInside([] {
        int mounted = UPDTMountRootPartition("/dev/x y';touch /tmp/pwned;'");
        UPDTUmountPath("/tmp/a b;touch /tmp/pwned", false);
        UPDTUmountPath("/tmpRoot", true);
        return mounted;
    });
    EXPECT_EQ(r.result, 0) << SyslogDump();
    EXPECT_EQ(app->ReadFile("/tmp/mount.calls").value_or(""), "2:/dev/x y';touch /tmp/pwned;' /tmpRoot\n");
    EXPECT_EQ(app->ReadFile("/tmp/umount.calls").value_or(""), "2:-R /tmp/a b;touch /tmp/pwned\n2:-f /tmpRoot\n");
    EXPECT_FALSE(app->Exists("/tmp/pwned"));
}

// /dev/sda1 is mounted on /tmpRoot before the call. Mounting the same device again returns 0
// without calling mount, while sda2, which has no file system, goes to mount and fails.
TEST_F(ApplianceTest, MountRootPartitionKeepsAnExistingMountOfTheSameDevice) {
    config.disk = SystemDisk(16384, 1333332, std::vector<appliance::FileSpec>{});  // ext4 on sda1, nothing on sda2
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(app->MakeDirs("/tmpRoot"));
    ASSERT_EQ(app->Run({"/bin/mount", "/dev/sda1", "/tmpRoot"}).exitCode, 0);
    ASSERT_TRUE(MountRecorder(*app));
    appliance::InsideResult r =
        app->RunInside([] { return UPDTMountRootPartition("/dev/sda1") * 100 + UPDTMountRootPartition("/dev/sda2"); });
    // 32 means the kept mount returned 0 and the sda2 mount returned 32.
    EXPECT_EQ(r.result, 32);
    EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "already mounted. dev=/dev/sda1, path=/tmpRoot")) << SyslogDump();
    EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "mount root partition failed. devPath=/dev/sda2, path=/tmpRoot")) << SyslogDump();
    // Only sda2 reached mount, so the already-mounted device was detected without running mount.
    EXPECT_EQ(app->ReadFile("/tmp/mount.calls").value_or(""), "2:/dev/sda2 /tmpRoot\n");
}

}  // namespace
