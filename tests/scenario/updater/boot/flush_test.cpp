// What a step that writes the boot or factory partition, or the backup of the boot
// files, flushes to the device before it reports success, in order against its writes:
// the partition's files before the checksum list that describes them and the list
// before the step ends; the backup and its completion record before the first
// overwrite of the boot partition. sync and umount of FAT send no cache flush, so
// every such step ends with an fsync of the partition's device. A flush that fails
// fails its step.
#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "support/boot_state.h"
#include "fixture.h"
#include "installed.h"
#include "support/log_match.h"
#include "patch.h"

namespace {

constexpr const char kPatchDir[] = "/volume1/upd@te";
constexpr const char kUpdater[] = "/volume1/upd@te/updater";
constexpr const char kHandOverBlocker[] = "/volume1/VelmUpgrade.tar.gz";

enum class Mode { kUpdate, kFailingUpdate, kGroupUpdate, kFactory, kBios };

struct FlushCase {
    const char *label;
    Mode mode;
    const char *failAt;  // the flush event this pattern matches fails with EIO; nullptr: none fails
    int failAtOccurrence;
    int exitCode;
    const char *bootAfter;  // the boot partition afterwards (bootstate::Classify); nullptr: not checked
    const char *logged;     // a message of the run (e.g. the failed flush); nullptr: none checked
    std::vector<std::string> flow;  // the writes, syncs, flushes and pauses of the run, in order (empty: not checked)
};

// The completion record's temporary file has a random suffix; the flow names it ".complete.tmp".
std::string TemporaryNamed(const std::string &event) {
    const std::string record = "/.complete.";
    size_t at = event.find(record);
    if (at != std::string::npos) return event.substr(0, at + record.size()) + "tmp";
    // The run's private scratch directory, "/tmp/updater.<pid>.XXXXXX".
    static const std::regex scratch("/tmp/updater\\.[0-9]+\\.[A-Za-z0-9]{6}/");
    return std::regex_replace(event, scratch, "<scratch>/");
}

// The events that write the partitions or the backup, sync or flush them, and the pauses:
// the programs themselves (not the shells that start them), without the checksum reads.
std::vector<std::string> Flow(const std::vector<std::string> &events) {
    std::vector<std::string> flow;
    for (const std::string &e : events) {
        bool program = e.rfind("exec ", 0) == 0 && e.rfind("exec sh -c", 0) != 0 && e.find("/usr/bin/cksum") == std::string::npos &&
                       (e.find("/tmp/bootmnt") != std::string::npos || e.find("velmb@ckup") != std::string::npos ||
                        e == "exec /bin/sync");
        bool flush = (e.rfind("fsync ", 0) == 0 || e.rfind("syncfs ", 0) == 0) &&
                     (e.find(" /tmp/bootmnt") != std::string::npos || e.find(" /dev/velmboot") != std::string::npos ||
                      e.find("velmb@ckup") != std::string::npos);
        if (program || flush || e.rfind("sleep ", 0) == 0) flow.push_back(TemporaryNamed(e));
    }
    return flow;
}

std::string Lines(const std::vector<std::string> &lines) {
    std::string all;
    for (const std::string &l : lines) all += "  " + l + "\n";
    return all;
}

const std::vector<std::string> kBackup = {
    "exec /bin/mkdir -p /volume1/velmb@ckup",
    "exec /bin/cp -f /tmp/bootmnt/zImage /volume1/velmb@ckup",
    "exec /bin/cp -f /tmp/bootmnt/rd.gz /volume1/velmb@ckup",
    "exec /bin/cp -f /tmp/bootmnt/vendor /volume1/velmb@ckup",
    "exec /bin/cp -f /tmp/bootmnt/grub_cksum.velm /volume1/velmb@ckup",
    "exec /bin/cp -f /tmp/bootmnt/checksum.velm /volume1/velmb@ckup",
    "exec /bin/sync",
    // The copies and the folder, then the completion record and the folder again.
    "fsync /volume1/velmb@ckup/checksum.velm",
    "fsync /volume1/velmb@ckup/grub_cksum.velm",
    "fsync /volume1/velmb@ckup/rd.gz",
    "fsync /volume1/velmb@ckup/vendor",
    "fsync /volume1/velmb@ckup/zImage",
    "fsync /volume1/velmb@ckup",
    "fsync /volume1/velmb@ckup/.complete.tmp",
    "fsync /volume1/velmb@ckup",
};

const std::vector<std::string> kInstall = {
    "exec /bin/cp -f zImage /tmp/bootmnt/zImage",
    "exec /bin/cp -f rd.gz /tmp/bootmnt/rd.gz",
    "exec /bin/cp -f vender /tmp/bootmnt/vendor",
    "exec /bin/cp -f grub_cksum.velm /tmp/bootmnt/grub_cksum.velm",
    "exec /bin/rm -f /tmp/bootmnt/hda1.tgz",
    "exec /bin/rm -f /tmp/bootmnt/updater",
    "exec /bin/rm -f /tmp/bootmnt/VERSION",
    "syncfs /tmp/bootmnt",
    "fsync /dev/velmboot2",
    "exec /bin/cp -f <scratch>/checksum.velm.tmp /tmp/bootmnt/checksum.velm",
    "exec /bin/sync",
    "syncfs /tmp/bootmnt",
    "fsync /dev/velmboot2",
    "sleep 5",  // the unmount and pause before the verification: the install has ended
};

const std::vector<std::string> kBootLoader = {
    "exec /bin/mkdir -p /tmp/bootmnt/EFI/boot/",
    "exec /bin/cp -af VelmBootLoader.efi /tmp/bootmnt/EFI/boot/",
    "syncfs /tmp/bootmnt",
    "fsync /dev/velmboot1",
    "exec /bin/cp -af <scratch>/checksum.velm.boot1 /tmp/bootmnt/EFI/boot/checksum.velm",
    "exec /bin/cp -f GRUB_VER /tmp/bootmnt/GRUB_VER",
    "syncfs /tmp/bootmnt",
    "fsync /dev/velmboot1",
};

const std::vector<std::string> kFactoryItems = {
    "exec /bin/cp -af startup.nsh /tmp/bootmnt/",
    "syncfs /tmp/bootmnt",
    "fsync /dev/velmboot1",
    "exec /bin/cp -af <scratch>/checksum.velm.boot1 /tmp/bootmnt/checksum.velm",
    "syncfs /tmp/bootmnt",
    "fsync /dev/velmboot1",
    "exec /bin/cp -af FvUpdateSpi.efi /tmp/bootmnt/",
    "syncfs /tmp/bootmnt",
    "fsync /dev/velmboot1",
    "exec /bin/cp -af <scratch>/checksum.velm.boot1 /tmp/bootmnt/checksum.velm",
    "syncfs /tmp/bootmnt",
    "fsync /dev/velmboot1",
};

// The restore of the rollback: the backup is marked as being restored first, the files
// reach the device before the list is restored, and the list before the restore ends.
const std::vector<std::string> kRestore = {
    "fsync /volume1/velmb@ckup/.complete.tmp",
    "fsync /volume1/velmb@ckup",
    "exec /bin/cp -f /volume1/velmb@ckup/zImage /tmp/bootmnt/zImage",
    "exec /bin/cp -f /volume1/velmb@ckup/rd.gz /tmp/bootmnt/rd.gz",
    "exec /bin/cp -f /volume1/velmb@ckup/vendor /tmp/bootmnt/vendor",
    "exec /bin/cp -f /volume1/velmb@ckup/grub_cksum.velm /tmp/bootmnt/grub_cksum.velm",
    "syncfs /tmp/bootmnt",
    "fsync /dev/velmboot2",
    "exec /bin/cp -f /volume1/velmb@ckup/checksum.velm /tmp/bootmnt/checksum.velm",
    "exec /bin/sync",
    "syncfs /tmp/bootmnt",
    "fsync /dev/velmboot2",
};

// The run's end removes the backup: its record first.
const std::vector<std::string> kBackupRemoved = {
    "fsync /volume1/velmb@ckup",
    "exec /bin/rm -rf /volume1/velmb@ckup",
};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const std::vector<std::string> &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const FlushCase kCases[] = {
    {"update run", Mode::kUpdate, nullptr, 0, 0, "new", nullptr, Join({kBackup, kInstall, kBootLoader, kBackupRemoved})},
    {"failing update with rollback", Mode::kFailingUpdate, nullptr, 0, 26, "old", nullptr,
     Join({kBackup, kInstall, kBootLoader, kRestore, kBackupRemoved})},
    // No backup in a group update; the special copy onto the factory partition after its items.
    {"group update with the special copy", Mode::kGroupUpdate, nullptr, 0, 0, "new", nullptr,
     Join({kInstall, kBootLoader,
           {"exec /bin/cp -af rd.gz /tmp/bootmnt/rd.gz", "exec /bin/cp -af zImage /tmp/bootmnt/zImage",
            "exec /bin/cp -af grub.conf /tmp/bootmnt/EFI/boot/grub.conf", "syncfs /tmp/bootmnt", "fsync /dev/velmboot1",
            "exec /bin/rm -rf /volume1/velmb@ckup"}})},
    {"factory mode with every item", Mode::kFactory, nullptr, 0, 0, nullptr, nullptr, Join({kBootLoader, kFactoryItems})},
    {"bios mode", Mode::kBios, nullptr, 0, 0, nullptr, nullptr,
     {"exec /bin/cp -af bios.ROM /tmp/bootmnt/bios.ROM", "syncfs /tmp/bootmnt", "fsync /dev/velmboot2"}},
    // A flush that fails fails its step, by the path of the step's failed write.
    {"flush of the backup fails", Mode::kUpdate, "fsync /volume1/velmb@ckup/zImage", 1, 15, "old",
     "fail to backup images. cannot flush [/volume1/velmb@ckup/zImage]", {}},
    {"flush of the installed files fails", Mode::kUpdate, "fsync /dev/velmboot2", 1, 16, "old",
     "failed to install images", {}},
    {"flush of the installed list fails", Mode::kUpdate, "fsync /dev/velmboot2", 2, 16, "old",
     "failed to install images", {}},
    // The list is not restored over files that may not be on the device: the partition does not verify.
    {"flush of the restored files fails", Mode::kFailingUpdate, "fsync /dev/velmboot2", 3, 26, "mixed: list new",
     "Restore [checksum.velm] fail, remove it from velmboot", {}},
    // As with a failed copy of its list: the boot loader's list is not written, the later
    // items are still installed, the attempt fails and the next one installs again.
    {"flush of the boot loader fails once", Mode::kFactory, "fsync /dev/velmboot1", 1, 0, nullptr, nullptr,
     Join({{"exec /bin/mkdir -p /tmp/bootmnt/EFI/boot/", "exec /bin/cp -af VelmBootLoader.efi /tmp/bootmnt/EFI/boot/",
            "syncfs /tmp/bootmnt", "fsync /dev/velmboot1"},
           kFactoryItems, kBootLoader, kFactoryItems})},
    {"flush of the bios image fails", Mode::kBios, "fsync /dev/velmboot2", 1, 21, nullptr, "fail to upgrade BIOS", {}},
};

void PrintTo(const FlushCase &c, std::ostream *out) { *out << c.label; }

class BootFlushTest : public ApplianceTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(BootFlushTest, StepsFlushWhatTheyWroteInOrder) {
    const FlushCase &c = GetParam();
    config = appliance::UpgradeableSystem();
    config.instantPauses = true;  // the pause is still an event of the flow
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::PatchSpec patch = appliance::UpgradePatch();
    patch.biosRom = "new bios image\n";
    std::vector<std::string> argv{kUpdater};
    if (c.mode == Mode::kGroupUpdate) {
        patch.grubConf = "new boot loader configuration\n";
        patch.extra.push_back({".update_velmboot1", ""});
        argv.push_back("-g");
    }
    ASSERT_TRUE(appliance::WritePatch(*app, kPatchDir, patch));
    const bootstate::Files oldBoot = bootstate::ReadBoot(*app);
    appliance::RunOptions options;
    options.cwd = kPatchDir;
    if (c.mode == Mode::kFailingUpdate) {
        // The hand-over after the flash step fails (26): the cleanup route rolls the boot partition back.
        ASSERT_TRUE(app->MakeDirs(kHandOverBlocker));
        ASSERT_TRUE(app->SetAvailableKiB("/volume1", 8 * 1024));
    }
    if (c.mode == Mode::kFactory || c.mode == Mode::kBios) {
        // An old build on a model that takes every factory item and the BIOS image.
        ASSERT_TRUE(app->WriteFile("/etc.defaults/VERSION", "majorversion=\"6\"\nbuildnumber=\"2000\"\n"));
        ASSERT_TRUE(app->WriteFile("/proc/sys/kernel/velm_hw_version", "QN417+\n", 0444));
        argv.push_back(c.mode == Mode::kFactory ? "-f" : "-b");
        argv.push_back(kPatchDir);
        options.cwd = "/";
    }
    appliance::WatchOptions watch;
    if (c.failAt) {
        watch.killAt = c.failAt;
        watch.killAtOccurrence = c.failAtOccurrence;
        watch.failInstead = true;
    }
    appliance::RunResult r = app->Run(argv, options, watch);
    const std::vector<std::string> flow = Flow(r.events);
    if (c.failAt) {
        EXPECT_TRUE(r.killedAtPoint) << "no flush failed; flow:\n" << Lines(flow);
    }
    EXPECT_EQ(r.exitCode, c.exitCode) << SyslogDump();
    if (!c.flow.empty()) {
        EXPECT_EQ(flow, c.flow) << "flow:\n" << Lines(flow);
    }
    if (c.failAt && std::string(c.failAt).find("/dev/velmboot") != std::string::npos) {
        EXPECT_TRUE(logmatch::LoggedParen(*app, "boot/boot_flush", std::string("failed to flush ") + (c.failAt + 6)))
            << SyslogDump();
    }
    if (c.logged) {
        EXPECT_TRUE(logmatch::Logged(*app, "updater.c", c.logged)) << SyslogDump();
    }
    if (c.bootAfter) {
        const std::string state = bootstate::Classify(*app, oldBoot, patch);
        EXPECT_EQ(state, c.bootAfter);
        // A partition left between old and new never verifies.
        if (state.rfind("mixed", 0) == 0) {
            EXPECT_FALSE(bootstate::Verifies(*app, bootstate::ReadBoot(*app)));
        }
    }
    bootstate::ExpectSettled(*app);
}

INSTANTIATE_TEST_SUITE_P(Steps, BootFlushTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FlushCase> &info) {
                             std::string name;
                             for (const char *p = info.param.label; *p; ++p)
                                 if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

}  // namespace
