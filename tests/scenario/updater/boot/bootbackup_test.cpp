// Whole update runs whose boot-image backup or install runs out of room, or whose old
// boot partition lacks a file, and two runs started together: the old boot files are
// never lost, a failure is never reported as success, nothing is left behind.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/boot_state.h"
#include "fixture.h"
#include "inside_programs.h"
#include "inside_value.h"
#include "installed.h"
#include "support/log_match.h"
#include "patch.h"
#include "platform/boot/bootlock.h"
#include "updater/boot/bootbackup.h"

namespace {

constexpr const char kPatchDir[] = "/volume1/upd@te";
constexpr const char kUpdater[] = "/volume1/upd@te/updater";

// `size` bytes that do not repeat in short periods.
std::string Filler(size_t size, unsigned seed) {
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// Boot partition files with their checksum list.
std::vector<appliance::FileSpec> WithBootList(const std::vector<std::pair<std::string, std::string>> &files) {
    std::vector<appliance::FileSpec> out;
    std::string list;
    uint64_t seed = 3;
    for (const auto &[name, content] : files) {
        out.push_back({name, content});
        list += appliance::ChecksumLine(name, content, (seed++ * 7919) % content.size());
    }
    out.push_back({"checksum.velm", list});
    return out;
}

// The factory partition's two checksum lists, each verified.
struct FactoryLists {
    bool mounted;
    int topLevel;
    int efiBoot;
    bool operator==(const FactoryLists &) const = default;
};
[[maybe_unused]] void PrintTo(const FactoryLists &f, std::ostream *os) {
    *os << "{mounted " << f.mounted << ", top level " << f.topLevel << ", EFI/boot " << f.efiBoot << "}";
}

// Sets or clears the immutable flag of path: a file that cannot be removed or changed.
bool SetImmutable(const char *path, bool immutable) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    return close(fd) == 0 && done;
}

class BootBackupTest : public ApplianceTest {
protected:
    appliance::PatchSpec patch = appliance::UpgradePatch();

    void StartUpdate() {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(appliance::WritePatch(*app, kPatchDir, patch));
        oldBoot = bootstate::ReadBoot(*app);
    }

    // The patch's list without the ramdisk's line: the install fails at that row after the kernel.
    void BreakInstall() {
        const std::string path = std::string(kPatchDir) + "/checksum.velm";
        std::istringstream in(app->ReadFile(path).value_or(""));
        std::string kept;
        for (std::string line; std::getline(in, line);)
            if (line.find(" rd.gz ") == std::string::npos) kept += line + "\n";
        ASSERT_TRUE(app->WriteFile(path, kept));
    }

    bool Logged(const std::string &text) { return logmatch::Logged(*app, "updater.c", text); }

    bootstate::Files oldBoot;
};

struct LimitCase {
    const char *label;
    bool bigOldKernel;       // a 256 KiB kernel on the boot partition
    bool withoutGrubChecksum;// the old partition lacks "grub_cksum.velm" (its list still names it)
    uint64_t bootKiB;        // size of the boot partition
    bool bigNewKernel;       // a 2 MiB kernel in the patch
    int volumeFreeKiB;       // free room left on the volume after the patch is written; 0: as it is
    bool failingInstall;
    int code;
    const char *message;
    const char *backupAfter; // what remains of the backup folder
};

TEST_F(BootBackupTest, TooLittleRoomOrAMissingOldFileNeverLosesTheOldBootFiles) {
    const LimitCase cases[] = {
        {"volume full during the backup", true, false, 16 * 1024, false, 64, false, 15,
         "fail to backup images. /bin/cp -f '/tmp/bootmnt'/'zImage' '/volume1'/'velmb@ckup'", "no backup"},
        {"volume full during the backup, install would fail", true, false, 16 * 1024, false, 64, true, 15,
         "fail to backup images. /bin/cp -f '/tmp/bootmnt'/'zImage' '/volume1'/'velmb@ckup'", "no backup"},
        {"boot partition full during the install", false, false, 1024, true, 0, false, 16,
         "failed to install images", "complete backup, restore begun"},
        {"old partition without grub_cksum.velm, failing install", false, true, 16 * 1024, false, 0, true, 16,
         "failed to install images", "complete backup, restore begun"},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.label);
        config = appliance::UpgradeableSystem();
        config.instantPauses = true;
        std::vector<std::pair<std::string, std::string>> boot = {
            {"zImage", c.bigOldKernel ? Filler(256 * 1024, 1) : "installed kernel image\n"},
            {"rd.gz", "installed ramdisk image\n"},
            {"vendor", "installed vendor data\n"},
            {"grub_cksum.velm", "installed grub checksum data\n"}};
        config.bootPartition->files = WithBootList(boot);
        if (c.withoutGrubChecksum)
            std::erase_if(config.bootPartition->files,
                          [](const appliance::FileSpec &f) { return f.path == "grub_cksum.velm"; });
        config.bootPartition->sizeKiB = c.bootKiB;
        patch = appliance::UpgradePatch();
        if (c.bigNewKernel) patch.zImage = Filler(2 * 1024 * 1024, 2);
        ASSERT_NO_FATAL_FAILURE(StartUpdate());
        if (c.failingInstall) {
            ASSERT_NO_FATAL_FAILURE(BreakInstall());
        }
        if (c.volumeFreeKiB) {
            ASSERT_TRUE(app->SetAvailableKiB("/volume1", c.volumeFreeKiB));
        }

        appliance::RunOptions options;
        options.cwd = kPatchDir;
        appliance::RunResult r = app->Run({kUpdater}, options);
        EXPECT_EQ(r.exitCode, c.code) << SyslogDump();
        EXPECT_TRUE(Logged(c.message)) << SyslogDump();
        EXPECT_TRUE(Logged("Failed to accomplish the update! (errno = " + std::to_string(c.code) + ")"));
        // Byte for byte the old partition, also when it did not verify to begin with.
        EXPECT_EQ(bootstate::ReadBoot(*app), oldBoot);
        EXPECT_EQ(bootstate::BackupState(*app), c.backupAfter);
        EXPECT_FALSE(Logged("Restore [")) << SyslogDump();
        bootstate::ExpectSettled(*app);
        app.reset();
    }
}

// A rollback whose restore fails says so and keeps the backup, the only copy of the old
// files; the next run keeps that backup too and its own rollback brings the old files back.
TEST_F(BootBackupTest, FailedRestoreKeepsTheBackupForTheNextRun) {
    config = appliance::UpgradeableSystem();
    config.instantPauses = true;
    ASSERT_NO_FATAL_FAILURE(StartUpdate());
    // The hand-over fails after the flash step: the cleanup route rolls back.
    ASSERT_TRUE(app->MakeDirs("/volume1/VelmUpgrade.tar.gz"));
    ASSERT_TRUE(app->SetAvailableKiB("/volume1", 8 * 1024));
    // The first rollback cannot copy the ramdisk back.
    ASSERT_EQ(app->Run({"/bin/cp", "/bin/cp", "/bin/cp.real"}).exitCode, 0);
    ASSERT_TRUE(app->WriteFile("/bin/cp",
                               "#!/bin/sh\n[ \"$2\" = /volume1/velmb@ckup/rd.gz ] && exit 1\nexec /bin/cp.real \"$@\"\n",
                               0755));
    appliance::RunOptions options;
    options.cwd = kPatchDir;
    EXPECT_EQ(app->Run({kUpdater}, options).exitCode, 26) << SyslogDump();
    EXPECT_TRUE(Logged("Restore [rd.gz] fail, remove it from velmboot")) << SyslogDump();
    EXPECT_TRUE(Logged("fail to rollback flash (restore)"));
    EXPECT_TRUE(Logged("keep /volume1/velmb@ckup: the rollback could not restore the boot partition"));
    EXPECT_EQ(bootstate::BackupState(*app), "complete backup, restore begun");
    EXPECT_NE(bootstate::Classify(*app, oldBoot, patch), "old");
    bootstate::ExpectSettled(*app);

    ASSERT_TRUE(app->Remove("/bin/cp"));
    ASSERT_EQ(app->Run({"/bin/cp.real", "/bin/cp.real", "/bin/cp"}).exitCode, 0);
    ASSERT_TRUE(app->Remove(kPatchDir));
    ASSERT_TRUE(appliance::WritePatch(*app, kPatchDir, patch));
    EXPECT_EQ(app->Run({kUpdater}, options).exitCode, 26) << SyslogDump();
    EXPECT_TRUE(Logged("keep the complete backup [/volume1/velmb@ckup] of an earlier run: its restore did not finish"));
    EXPECT_EQ(bootstate::Classify(*app, oldBoot, patch), "old");
    EXPECT_EQ(bootstate::BackupState(*app), "no backup");
    bootstate::ExpectSettled(*app);
}

// Two runs of the same update started at once: the boot lock serialises their work on the
// boot partition, both succeed, and the appliance ends with both partitions verifying, the
// new boot files and nothing left over.
TEST_F(BootBackupTest, TwoRunsStartedTogether) {
    config = appliance::UpgradeableSystem();
    ASSERT_NO_FATAL_FAILURE(StartUpdate());
    std::optional<inside::TwoExits> exits =
        inside::Value<inside::TwoExits>(*app, [] { return inside::RunTwiceTogether({kUpdater}, kPatchDir); });
    EXPECT_EQ(exits, (inside::TwoExits{0, 0})) << SyslogDump();

    // The install lines of one run never come between those of the other: the second half
    // repeats the first, row by row.
    std::vector<std::string> install;
    for (const appliance::SyslogLine &l : app->Syslog()) {
        const std::string &m = l.message;
        if (m.find("is being copied to [/tmp/bootmnt]") != std::string::npos ||
            m.find("is being removed") != std::string::npos || m.find("process done.") != std::string::npos)
            install.push_back(m.substr(m.find(' ') + 1));
    }
    ASSERT_EQ(install.size() % 2, 0u) << SyslogDump();
    ASSERT_FALSE(install.empty()) << SyslogDump();
    const std::vector<std::string> first(install.begin(), install.begin() + install.size() / 2);
    const std::vector<std::string> second(install.begin() + install.size() / 2, install.end());
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.front(), "file [zImage] is being copied to [/tmp/bootmnt]");
    EXPECT_EQ(first.back(), "file [/tmp/bootmnt/VERSION] process done.");

    EXPECT_EQ(bootstate::Classify(*app, oldBoot, patch), "new");
    std::optional<FactoryLists> factory = inside::Value<FactoryLists>(*app, [] {
        BootMountGuard mount(BootMountGuard::Partition::Factory);
        if (!mount.mounted()) return FactoryLists{false, -1, -1};
        return FactoryLists{true, VELMChecksumVerify("/tmp/bootmnt"), VELMChecksumVerify("/tmp/bootmnt/EFI/boot")};
    });
    EXPECT_EQ(factory, (FactoryLists{true, 0, 0}));
    EXPECT_EQ(bootstate::BackupState(*app), "no backup");
    bootstate::ExpectSettled(*app);
}

// The end of a run removes the backup's completion record before the folder. When the
// record cannot be removed, the folder stays whole: its files gone under a record that
// stays would make a complete backup of files that are not there.
TEST_F(BootBackupTest, ACompletionRecordThatCannotBeRemovedKeepsTheWholeBackup) {
    config = appliance::UpgradeableSystem();
    config.instantPauses = true;
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string dir = "/volume1/velmb@ckup";
    ASSERT_TRUE(app->WriteFile(dir + "/zImage", "saved kernel image\n"));
    ASSERT_TRUE(app->WriteFile(dir + "/.complete", "saved zImage\n"));
    std::optional<bool> removed = inside::Value<bool>(*app, [] {
        const char *record = "/volume1/velmb@ckup/.complete";
        if (!SetImmutable(record, true)) return false;
        UPDTRemoveBootBackup("/volume1");
        return SetImmutable(record, false);
    });
    ASSERT_EQ(removed, true) << "the immutable flag could not be set or cleared";
    EXPECT_EQ(bootstate::BackupState(*app), "complete backup");
    EXPECT_EQ(app->ReadFile(dir + "/zImage"), std::string("saved kernel image\n"));
    EXPECT_TRUE(Logged("keep /volume1/velmb@ckup: its completion record cannot be removed")) << SyslogDump();

    // Once the record can go, the folder goes with it.
    ASSERT_EQ(inside::Value<bool>(*app, [] { return UPDTRemoveBootBackup("/volume1"), true; }), true);
    EXPECT_EQ(bootstate::BackupState(*app), "no backup");
}

}  // namespace
