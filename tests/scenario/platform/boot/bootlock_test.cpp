// Boot partition access inside the appliance: the boot semaphore, the install
// count and the mount failure paths.
#include "platform/boot/bootlock.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "fixture.h"
#include "log_match.h"
#include "updater/boot/bootfile.h"

namespace {

// Value of the boot semaphore, or -1 when the set does not exist.
int SemValue() {
    int id = semget(VELM_BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// Takes the boot semaphore the way every program of the appliance does.
bool TakeSem() {
    int id = -1;
    sembuf op{0, -1, SEM_UNDO};
    return VELMBootSemGet(&id) == 1 && semop(id, &op, 1) == 0;
}

// Prints "<label> <result> value <semaphore value>", the call evaluated first.
void Report(const char *label, int result) {
    int value = SemValue();
    std::printf("%s %d value %d\n", label, result, value);
}

class BootLockTest : public ApplianceTest {
protected:
    // Runs fn inside and returns what it printed (the steps and values it reports).
    std::string Inside(const std::function<int()> &fn) {
        appliance::InsideResult r = app->RunInside(fn, 60);
        EXPECT_TRUE(r.completed) << "signal " << r.signal << " err " << r.err;
        return r.out;
    }
};

TEST_F(BootLockTest, SemaphoreIsCreatedFreeAndNeverRaisedAboveOne) {
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Inside([] {
                  std::printf("absent %d\n", SemValue());
                  std::printf("null %d\n", VELMBootSemGet(nullptr));
                  int id = -1;
                  Report("get", VELMBootSemGet(&id));
                  Report("release when free", VELMBootSemRelease());
                  Report("take", TakeSem() ? 1 : 0);
                  Report("release held", VELMBootSemRelease());
                  Report("again", VELMBootSemRelease());
                  return 0;
              }),
              "absent -1\nnull 0\nget 1 value 1\nrelease when free 0 value 1\ntake 1 value 0\n"
              "release held 1 value 1\nagain 0 value 1\n");
    // An existing set keeps its value: a holder elsewhere still holds it.
    EXPECT_EQ(Inside([] {
                  TakeSem();
                  int id = -1;
                  Report("get", VELMBootSemGet(&id));
                  return 0;
              }),
              "get 1 value 0\n");
}

TEST_F(BootLockTest, FailedMountGivesBackExactlyWhatItTook) {
    // No boot partitions: both mount attempts fail.
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Inside([] {
                  Report("mount", VELMBootMount());
                  Report("umount", VELMBootUmount());
                  Report("factory", VELMFactoryMount());
                  Report("umount", VELMFactoryUmount());
                  Report("release", VELMBootLockRelease() ? 1 : 0);
                  return 0;
              }),
              "mount -1 value 1\numount 0 value 1\nfactory -1 value 1\numount 0 value 1\nrelease 1 value 1\n");
    EXPECT_EQ(app->InstallFlagWrites(), "1010");
    for (const char *device : {"/dev/velmboot2", "/dev/velmboot1"}) {
        EXPECT_TRUE(logmatch::LoggedParen(*app, "boot/boot_lock",
                                          std::string("failed to mount boot device ") + device + " /tmp/bootmnt (errno:"))
            << SyslogDump();
    }
}

TEST_F(BootLockTest, UnmountWithNothingMountedChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(app->MakeDirs("/tmp/bootmnt/keep"));
    EXPECT_EQ(Inside([] {
                  Report("boot", VELMBootUmount());
                  Report("factory", VELMFactoryUmount());
                  return 0;
              }),
              "boot 0 value -1\nfactory 0 value -1\n");
    EXPECT_EQ(app->InstallFlagWrites(), "");
    EXPECT_TRUE(app->Exists("/tmp/bootmnt/keep"));
}

TEST_F(BootLockTest, MissingInstallFlagLeavesTheLockAndCountUntouched) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(app->Remove("/proc/sys/kernel/velm_install_flag"));
    EXPECT_EQ(Inside([] {
                  Report("mount", VELMBootMount());
                  Report("umount", VELMBootUmount());
                  return 0;
              }),
              "mount -1 value 1\numount 0 value 1\n");
    EXPECT_TRUE(logmatch::LoggedParen(*app, "boot/boot_lock", "failed to open /proc/sys/kernel/velm_install_flag"))
        << SyslogDump();
}

TEST_F(BootLockTest, MountWaitsForAnotherHolderAndAKilledHolderFreesIt) {
    ASSERT_NO_FATAL_FAILURE(Start());
    for (bool kill : {false, true}) {
        std::string out = Inside([kill] {
            int ready[2];
            if (pipe(ready) != 0) return 1;
            pid_t holder = fork();
            if (holder == 0) {
                char c = TakeSem() ? 'y' : 'n';
                if (write(ready[1], &c, 1) != 1) _exit(1);
                if (kill) pause();  // holds until killed
                usleep(400 * 1000);
                sembuf op{0, 1, SEM_UNDO};
                semop(semget(VELM_BOOT_SEM_KEY, 1, 0), &op, 1);
                _exit(0);
            }
            char c = 0;
            if (read(ready[0], &c, 1) != 1 || c != 'y') return 2;
            pid_t killer = -1;
            if (kill) {
                killer = fork();
                if (killer == 0) {
                    usleep(400 * 1000);
                    ::kill(holder, SIGKILL);
                    _exit(0);
                }
            }
            auto start = std::chrono::steady_clock::now();
            int rc = VELMBootMount();  // no partition: fails after taking the lock
            auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            int status = 0;
            waitpid(holder, &status, 0);
            if (killer > 0) waitpid(killer, nullptr, 0);
            std::printf("waited %d mount %d value %d\n", waited.count() >= 350 ? 1 : 0, rc, SemValue());
            return 0;
        });
        EXPECT_EQ(out, "waited 1 mount -1 value 1\n") << (kill ? "killed holder" : "holder releases");
    }
    EXPECT_EQ(app->InstallFlagWrites(), "1010");
}

TEST_F(BootLockTest, RemoveBootFileWithoutPartitionFails) {
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Inside([] {
                  Report("remove", UPDTRemoveBootFile("i211Tools.tgz"));
                  return 0;
              }),
              "remove -1 value 1\n");
    EXPECT_EQ(app->InstallFlagWrites(), "10");
    EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "Failed to mount boot partition")) << SyslogDump();
}

}  // namespace
