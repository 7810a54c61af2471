// Mounting the boot partition inside the appliance and removing single files from it.
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <string>

#include "fixture.h"
#include "platform/boot/bootlock.h"
#include "updater/boot/bootfile.h"

namespace {

int SemValue() {
    int id = semget(VELM_BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

void Report(const char *label, int result) {
    int value = SemValue();
    std::printf("%s %d value %d\n", label, result, value);
}

bool BootLockLogged(appliance::Appliance &app) {
    for (const appliance::SyslogLine &l : app.Syslog())
        if (l.message.find("boot/boot_lock") != std::string::npos || l.message.find("fail") != std::string::npos) return true;
    return false;
}

class BootMountTest : public ApplianceTest {
protected:
    void StartWithBoot() {
        config.bootPartition = appliance::PartitionSpec{4096, {{"zImage", "kernel"}, {"i211Tools.tgz", "tools"}}};
        ASSERT_NO_FATAL_FAILURE(Start());
    }
    std::string Inside(const std::function<int()> &fn) {
        appliance::InsideResult r = app->RunInside(fn, 60);
        EXPECT_TRUE(r.completed) << "signal " << r.signal << " err " << r.err;
        return r.out;
    }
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
    EXPECT_EQ(Inside([] {
                  Report("mount", VELMBootMount());
                  struct stat st;
                  Report("kernel visible", stat("/tmp/bootmnt/zImage", &st) == 0 ? 1 : 0);
                  Report("umount", VELMBootUmount());
                  Report("kernel gone", stat("/tmp/bootmnt/zImage", &st) != 0 ? 1 : 0);
                  Report("umount again", VELMBootUmount());
                  return 0;
              }),
              "mount 0 value 0\nkernel visible 1 value 0\numount 0 value 1\nkernel gone 1 value 1\numount again 0 value 1\n");
    EXPECT_EQ(app->InstallFlagWrites(), "10");
    EXPECT_FALSE(BootLockLogged(*app)) << SyslogDump();
    auto st = app->Stat("/tmp/bootmnt");
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(S_ISDIR(st->st_mode));
}

TEST_F(BootMountTest, BusyDeviceFailsWithoutFatAttemptAndLeavesOthersMount) {
    ASSERT_NO_FATAL_FAILURE(StartWithBoot());
    EXPECT_EQ(Inside([] {
                  // Another file system driver holds the device elsewhere: ext2 says EBUSY.
                  mkdir("/tmp/other", 0777);
                  Report("other", mount("/dev/velmboot2", "/tmp/other", "ext4", MS_SILENT, nullptr));
                  Report("mount", VELMBootMount());
                  Report("umount", VELMBootUmount());
                  struct stat st;
                  Report("other still mounted", stat("/tmp/other/zImage", &st) == 0 ? 1 : 0);
                  umount("/tmp/other");
                  return 0;
              }),
              "other 0 value -1\nmount -1 value 1\numount 0 value 1\nother still mounted 1 value 1\n");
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
        EXPECT_EQ(Inside([&] {
                      // What the dead holder did: count raised, partition mounted, no release.
                      mkdir("/tmp/bootmnt", 0777);
                      FILE *flag = fopen("/proc/sys/kernel/velm_install_flag", "r+");
                      if (!flag || fputs("1", flag) < 0 || fclose(flag) != 0) return 1;
                      Report("left", mount(c.device, "/tmp/bootmnt", c.type, MS_SILENT, nullptr));
                      Report("mount", VELMBootMount());
                      struct stat st;
                      Report("boot partition visible", stat("/tmp/bootmnt/zImage", &st) == 0 ? 1 : 0);
                      Report("umount", VELMBootUmount());
                      Report("nothing left", stat("/tmp/bootmnt/zImage", &st) != 0 && stat("/tmp/bootmnt/grub_cksum.velm", &st) != 0 ? 1 : 0);
                      return 0;
                  }),
                  "left 0 value -1\nmount 0 value 0\nboot partition visible 1 value 0\numount 0 value 1\n"
                  "nothing left 1 value 1\n");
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
    EXPECT_EQ(Inside([] {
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
                  std::printf("%d %d %d %d %d %d", first, again, againErrno == EBUSY, elsewhere,
                              elsewhereErrno == EBUSY, afterUnmount);
                  return 0;
              }),
              "0 -1 1 -1 1 0");
    EXPECT_EQ(app->ServedMounts().size(), 2u);
}

TEST_F(BootMountTest, RemoveBootFile) {
    ASSERT_NO_FATAL_FAILURE(StartWithBoot());
    ASSERT_NO_FATAL_FAILURE(RecordRemovals());
    EXPECT_EQ(Inside([] {
                  Report("missing", UPDTRemoveBootFile("i211-tools.txz"));
                  Report("present", UPDTRemoveBootFile("i211Tools.tgz"));
                  return 0;
              }),
              "missing 0 value 1\npresent 0 value 1\n");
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
    EXPECT_EQ(Inside([&] {
                  Report("hostile", UPDTRemoveBootFile(hostile.c_str()));
                  return 0;
              }),
              "hostile 0 value 1\n");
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
    EXPECT_EQ(Inside([] {
                  Report("present", UPDTRemoveBootFile("i211Tools.tgz"));
                  return 0;
              }),
              "present 768 value 1\n");
    EXPECT_TRUE(app->SyslogContains(" Failed to remove file:/tmp/bootmnt/i211Tools.tgz, Err[3]")) << SyslogDump();
    EXPECT_EQ(app->InstallFlagWrites(), "10");
}

TEST_F(BootMountTest, FatPartitionMountsAfterExt2FailsWithoutMessage) {
    config.factoryPartition = appliance::PartitionSpec{4096, {{"grub_cksum.velm", "g"}}};
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Inside([] {
                  Report("mount", VELMFactoryMount());
                  struct stat st;
                  Report("visible", stat("/tmp/bootmnt/grub_cksum.velm", &st) == 0 ? 1 : 0);
                  Report("umount", VELMFactoryUmount());
                  return 0;
              }),
              "mount 0 value 0\nvisible 1 value 0\numount 0 value 1\n");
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
        const char *result;   // the mount's result and the unmount's
        const char *checked;  // the checker's arguments, "" when it did not run
        const char *logged;   // a boot_lock message, "" for none
    } cases[] = {
        {"ext2 device, super block wiped", true, false, "-1 0", "", "failed to mount boot device /dev/velmboot2"},
        {"FAT device, clean", false, false, "0 0", "[-a][-w][/dev/velmboot1]", ""},
        {"FAT device, checker stops", false, true, "0 0", "[-a][-w][/dev/velmboot1]",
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
        EXPECT_EQ(Inside([boot] {
                      int mounted = boot ? VELMBootMount() : VELMFactoryMount();
                      int unmounted = boot ? VELMBootUmount() : VELMFactoryUmount();
                      std::printf("%d %d", mounted, unmounted);
                      return 0;
                  }),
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
