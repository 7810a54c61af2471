// Mounting the boot partition inside the appliance and removing single files from it.
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"
#include "inside_value.h"
#include "sem_steps.h"
#include "platform/boot/bootlock.h"
#include "updater/boot/bootfile.h"

namespace {

using semsteps::Step;
using semsteps::Steps;

bool BootLockLogged(appliance::Appliance &app) {
    for (const appliance::SyslogLine &l : app.Syslog())
        if (l.message.find("boot/boot_lock") != std::string::npos || l.message.find("fail") != std::string::npos) return true;
    return false;
}

// Mounts of one FAT device: the first, the same again, another mount point, and
// another mount point after the first is gone; with whether the refusals said EBUSY.
struct FatMounts {
    int first;
    int again;
    bool againBusy;
    int elsewhere;
    bool elsewhereBusy;
    int afterUnmount;
    bool operator==(const FatMounts &) const = default;
};

[[maybe_unused]] void PrintTo(const FatMounts &m, std::ostream *os) {
    *os << "{" << m.first << ", " << m.again << ", busy " << m.againBusy << ", " << m.elsewhere << ", busy "
        << m.elsewhereBusy << ", " << m.afterUnmount << "}";
}

// A mount's result and the unmount's after it.
struct MountPair {
    int mount;
    int umount;
    bool operator==(const MountPair &) const = default;
};

[[maybe_unused]] void PrintTo(const MountPair &p, std::ostream *os) { *os << "{" << p.mount << ", " << p.umount << "}"; }

class BootMountTest : public ApplianceTest {
protected:
    void StartWithBoot() {
        config.bootPartition = appliance::PartitionSpec{4096, {{"zImage", "kernel"}, {"i211Tools.tgz", "tools"}}};
        ASSERT_NO_FATAL_FAILURE(Start());
    }
    // Runs fn inside and returns the steps it recorded.
    std::vector<Step> StepsInside(const std::function<Steps()> &fn) { return semsteps::List(Inside(*app, fn, 60)); }
    // Replaces "/bin/rm" by a wrapper that records its arguments and exits with `status`
    // after running the real one (or without running it when status is nonzero).
    void RecordRemovals(int status = 0) {
        ASSERT_EQ(app->Run({"/bin/cp", "/bin/rm", "/bin/rm.real"}).exitCode, 0);
        std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> /tmp/rm.log; done\necho >> /tmp/rm.log\n";
        script += status == 0 ? "exec /bin/rm.real \"$@\"\n" : "exit " + std::to_string(status) + "\n";
        ASSERT_TRUE(app->WriteFile("/bin/rm", script, 0755));
    }
};

TEST_F(BootMountTest, MountHoldsTheLockUntilUnmount) {
    ASSERT_NO_FATAL_FAILURE(StartWithBoot());
    EXPECT_EQ(StepsInside([] {
                  Steps steps;
                  steps.Add(VELMBootMount());  // mount
                  struct stat st;
                  steps.Add(stat("/tmp/bootmnt/zImage", &st) == 0 ? 1 : 0);  // kernel visible
                  steps.Add(VELMBootUmount());  // umount
                  steps.Add(stat("/tmp/bootmnt/zImage", &st) != 0 ? 1 : 0);  // kernel gone
                  steps.Add(VELMBootUmount());  // umount again
                  return steps;
              }),
              (std::vector<Step>{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 1}}));
    EXPECT_EQ(app->InstallFlagWrites(), "10");
    EXPECT_FALSE(BootLockLogged(*app)) << SyslogDump();
    auto st = app->Stat("/tmp/bootmnt");
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(S_ISDIR(st->st_mode));
}

TEST_F(BootMountTest, BusyDeviceFailsWithoutFatAttemptAndLeavesOthersMount) {
    ASSERT_NO_FATAL_FAILURE(StartWithBoot());
    EXPECT_EQ(StepsInside([] {
                  Steps steps;
                  // Another file system driver holds the device elsewhere: ext2 says EBUSY.
                  mkdir("/tmp/other", 0777);
                  steps.Add(mount("/dev/velmboot2", "/tmp/other", "ext4", MS_SILENT, nullptr));  // other
                  steps.Add(VELMBootMount());  // mount
                  steps.Add(VELMBootUmount());  // umount
                  struct stat st;
                  steps.Add(stat("/tmp/other/zImage", &st) == 0 ? 1 : 0);  // other still mounted
                  umount("/tmp/other");
                  return steps;
              }),
              (std::vector<Step>{{0, -1}, {-1, 1}, {0, 1}, {1, 1}}));
    EXPECT_EQ(app->InstallFlagWrites(), "10");
    // A "vfat" attempt would have failed with a message: there is none.
    EXPECT_FALSE(BootLockLogged(*app)) << SyslogDump();
}

// A holder that died while it had the boot or the factory partition mounted left the mount
// and its raised install count: the next mount under the lock takes both over, once.
TEST_F(BootMountTest, LeftoverMountOfADeadHolderIsTakenOverUnderTheLock) {
    struct Case {
        const char *label;
        const char *device;
        const char *type;
    };
    for (const Case &c : {Case{"boot partition", "/dev/velmboot2", "ext2"},
                          Case{"factory partition", "/dev/velmboot1", "vfat"}}) {
        SCOPED_TRACE(c.label);
        config.factoryPartition = appliance::PartitionSpec{4096, {{"grub_cksum.velm", "g"}}};
        ASSERT_NO_FATAL_FAILURE(StartWithBoot());
        EXPECT_EQ(StepsInside([&] {
                      Steps steps;
                      // What the dead holder did: count raised, partition mounted, no release.
                      mkdir("/tmp/bootmnt", 0777);
                      FILE *flag = fopen("/proc/sys/kernel/velm_install_flag", "r+");
                      if (!flag || fputs("1", flag) < 0 || fclose(flag) != 0) return steps;
                      steps.Add(mount(c.device, "/tmp/bootmnt", c.type, MS_SILENT, nullptr));  // left
                      steps.Add(VELMBootMount());  // mount
                      struct stat st;
                      steps.Add(stat("/tmp/bootmnt/zImage", &st) == 0 ? 1 : 0);  // boot partition visible
                      steps.Add(VELMBootUmount());  // umount
                      // nothing left
                      steps.Add(stat("/tmp/bootmnt/zImage", &st) != 0 && stat("/tmp/bootmnt/grub_cksum.velm", &st) != 0 ? 1 : 0);
                      return steps;
                  }),
                  (std::vector<Step>{{0, -1}, {0, 0}, {1, 0}, {0, 1}, {1, 1}}));
        EXPECT_EQ(app->InstallFlagWrites(), "1100");
        int takeovers = 0;
        for (const appliance::SyslogLine &l : app->Syslog())
            takeovers += l.message.find("boot/boot_lock(") == 0 &&
                         l.message.find("took over /tmp/bootmnt left mounted by a dead holder") != std::string::npos;
        EXPECT_EQ(takeovers, 1) << SyslogDump();
        app.reset();
    }
}

// As a kernel file system, the appliance's FAT mount refuses a device that is already mounted.
TEST_F(BootMountTest, SecondFatMountOfAMountedDeviceIsBusy) {
    config.factoryPartition = appliance::PartitionSpec{4096, {{"grub_cksum.velm", "g"}}};
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Inside(*app, [] {
                  mkdir("/tmp/a", 0777);
                  mkdir("/tmp/b", 0777);
                  int first = mount("/dev/velmboot1", "/tmp/a", "vfat", MS_SILENT, nullptr);
                  int again = mount("/dev/velmboot1", "/tmp/a", "vfat", MS_SILENT, nullptr);
                  int againErrno = errno;
                  int elsewhere = mount("/dev/velmboot1", "/tmp/b", "vfat", MS_SILENT, nullptr);
                  int elsewhereErrno = errno;
                  umount("/tmp/a");
                  int afterUnmount = mount("/dev/velmboot1", "/tmp/b", "vfat", MS_SILENT, nullptr);
                  umount("/tmp/b");
                  return FatMounts{first, again, againErrno == EBUSY, elsewhere, elsewhereErrno == EBUSY, afterUnmount};
              }, 60),
              (FatMounts{0, -1, true, -1, true, 0}));
    EXPECT_EQ(app->ServedMounts().size(), 2u);
}

TEST_F(BootMountTest, RemoveBootFile) {
    ASSERT_NO_FATAL_FAILURE(StartWithBoot());
    ASSERT_NO_FATAL_FAILURE(RecordRemovals());
    EXPECT_EQ(StepsInside([] {
                  Steps steps;
                  steps.Add(UPDTRemoveBootFile("i211-tools.txz"));  // missing
                  steps.Add(UPDTRemoveBootFile("i211Tools.tgz"));  // present
                  return steps;
              }),
              (std::vector<Step>{{0, 1}, {0, 1}}));
    EXPECT_EQ(app->ReadFile("/tmp/rm.log").value_or(""), "[-f][/tmp/bootmnt/i211Tools.tgz]\n");
    auto names = app->ListPartition("/dev/velmboot2");
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(std::count(names->begin(), names->end(), "i211Tools.tgz"), 0);
    EXPECT_EQ(std::count(names->begin(), names->end(), "zImage"), 1);
    EXPECT_EQ(app->InstallFlagWrites(), "1010");
}

TEST_F(BootMountTest, RemoveBootFileTakesAHostileNameAsOneWord) {
    const std::string hostile = "a b;touch /tmp/pwned;$(touch /tmp/pwned2)`touch /tmp/pwned3`'q'";
    config.bootPartition = appliance::PartitionSpec{4096, {{hostile, "x"}, {"a", "keep"}, {"b", "keep"}}};
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(RecordRemovals());
    EXPECT_EQ(StepsInside([&] {
                  Steps steps;
                  steps.Add(UPDTRemoveBootFile(hostile.c_str()));  // hostile
                  return steps;
              }),
              (std::vector<Step>{{0, 1}}));
    EXPECT_EQ(app->ReadFile("/tmp/rm.log").value_or(""), "[-f][/tmp/bootmnt/" + hostile + "]\n");
    auto names = app->ListPartition("/dev/velmboot2");
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(std::count(names->begin(), names->end(), hostile), 0);
    EXPECT_EQ(std::count(names->begin(), names->end(), "a"), 1);
    EXPECT_EQ(std::count(names->begin(), names->end(), "b"), 1);
    for (const char *p : {"/tmp/pwned", "/tmp/pwned2", "/tmp/pwned3"}) EXPECT_FALSE(app->Exists(p)) << p;
}

TEST_F(BootMountTest, FailingRemovalGivesTheShellStatus) {
    ASSERT_NO_FATAL_FAILURE(StartWithBoot());
    ASSERT_NO_FATAL_FAILURE(RecordRemovals(3));
    EXPECT_EQ(StepsInside([] {
                  Steps steps;
                  steps.Add(UPDTRemoveBootFile("i211Tools.tgz"));  // present
                  return steps;
              }),
              (std::vector<Step>{{768, 1}}));
    EXPECT_TRUE(app->SyslogContains(" Failed to remove file:/tmp/bootmnt/i211Tools.tgz, Err[3]")) << SyslogDump();
    EXPECT_EQ(app->InstallFlagWrites(), "10");
}

TEST_F(BootMountTest, FatPartitionMountsAfterExt2FailsWithoutMessage) {
    config.factoryPartition = appliance::PartitionSpec{4096, {{"grub_cksum.velm", "g"}}};
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(StepsInside([] {
                  Steps steps;
                  steps.Add(VELMFactoryMount());  // mount
                  struct stat st;
                  steps.Add(stat("/tmp/bootmnt/grub_cksum.velm", &st) == 0 ? 1 : 0);  // visible
                  steps.Add(VELMFactoryUmount());  // umount
                  return steps;
              }),
              (std::vector<Step>{{0, 0}, {1, 0}, {0, 1}}));
    EXPECT_EQ(app->InstallFlagWrites(), "10");
    EXPECT_FALSE(BootLockLogged(*app)) << SyslogDump();
}

// The FAT checker runs only on a device that holds a FAT file system, and the log says what
// it did: a boot device whose "ext2" mount failed (here EINVAL: its ext2 super block is
// wiped) holds no FAT either and is not checked; a checker that stops without checking is not taken for a repair.
TEST_F(BootMountTest, FatCheckerRunsOnlyOnAFatDeviceAndLogsWhatItDid) {
    config.factoryPartition = appliance::PartitionSpec{4096, {{"grub_cksum.velm", "g"}}};
    ASSERT_NO_FATAL_FAILURE(StartWithBoot());
    ASSERT_EQ(app->Run({"/bin/cp", "/sbin/fsck.fat", "/sbin/fsck.real"}).exitCode, 0);
    struct Case {
        const char *label;
        bool boot;            // the boot partition (ext2), else the factory partition (FAT)
        bool checkerStops;    // the checker prints its banner and ends 1 without checking
        MountPair result;     // the mount's result and the unmount's
        const char *checked;  // the checker's arguments, "" when it did not run
        const char *logged;   // a boot_lock message, "" for none
    } cases[] = {
        {"ext2 device, super block wiped", true, false, {-1, 0}, "", "failed to mount boot device /dev/velmboot2"},
        {"FAT device, clean", false, false, {0, 0}, "[-a][-w][/dev/velmboot1]", ""},
        {"FAT device, checker stops", false, true, {0, 0}, "[-a][-w][/dev/velmboot1]",
         "/sbin/fsck.vfat /dev/velmboot1 did not end cleanly (exit:1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string checker = "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> /tmp/fsck.log; done\n";
        checker += c.checkerStops ? "echo 'fsck.fat 4.2'\nexit 1\n" : "exec /sbin/fsck.real \"$@\"\n";
        ASSERT_TRUE(app->WriteFile("/sbin/fsck.vfat", checker, 0755));
        ASSERT_TRUE(app->WriteFile("/tmp/fsck.log", ""));
        app->Remove("/tmp/bootmnt");
        if (c.boot) {
            ASSERT_EQ(app->Run({"/bin/dd", "if=/dev/zero", "of=/dev/velmboot2", "bs=1024", "seek=1", "count=1",
                                "conv=notrunc,fsync", "status=none"})
                          .exitCode,
                      0);
        }
        size_t before = app->Syslog().size();
        bool boot = c.boot;
        EXPECT_EQ(Inside(*app, [boot] {
                      int mounted = boot ? VELMBootMount() : VELMFactoryMount();
                      return MountPair{mounted, boot ? VELMBootUmount() : VELMFactoryUmount()};
                  }, 60),
                  c.result);
        EXPECT_EQ(app->ReadFile("/tmp/fsck.log").value_or("<missing>"), c.checked);
        std::vector<appliance::SyslogLine> lines = app->Syslog();
        std::string logged;
        for (size_t i = before; i < lines.size(); ++i)
            if (lines[i].message.find("boot/boot_lock") != std::string::npos) logged += lines[i].message + "\n";
        if (*c.logged)
            EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        else
            EXPECT_EQ(logged, "");
        EXPECT_EQ(logged.find("repaired"), std::string::npos) << logged;
    }
    app->Remove("/tmp/bootmnt");
}

}  // namespace
