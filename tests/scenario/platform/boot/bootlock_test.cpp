// Boot partition access inside the appliance: the boot semaphore, the install
// count and the mount failure paths.
#include "platform/boot/bootlock.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"
#include "inside_value.h"
#include "support/log_match.h"
#include "sem_steps.h"
#include "updater/boot/bootfile.h"

namespace {

using semsteps::SemValue;
using semsteps::Step;
using semsteps::Steps;

// Takes the boot semaphore the way every program of the appliance does.
bool TakeSem() {
    // The -1 operation blocks while the value is 0. SEM_UNDO has the kernel give the unit back
    // when the process ends, which is what frees the lock held by a killed holder below.
    int id = -1;
    sembuf op{0, -1, SEM_UNDO};
    return VELMBootSemGet(&id) == 1 && semop(id, &op, 1) == 0;
}

// What a mount that had to wait for another holder saw; `setup` is nonzero when
// the holder could not be started.
struct Waited {
    // setup is 1 when the pipe could not be made and 2 when the holder did not report taking the
    // lock. Otherwise it is 0 and the other fields hold the mount's wait, result and the semaphore
    // value afterwards.
    int setup = 0;
    bool waited = false;
    int mount = 0;
    int sem = 0;
    bool operator==(const Waited &) const = default;
};

[[maybe_unused]] void PrintTo(const Waited &w, std::ostream *os) {
    *os << "{setup " << w.setup << ", waited " << w.waited << ", mount " << w.mount << ", sem " << w.sem << "}";
}

class BootLockTest : public ApplianceTest {
protected:
    // Runs fn inside and returns the steps it recorded.
    std::vector<Step> StepsInside(const std::function<Steps()> &fn) { return semsteps::List(Inside(*app, fn, 60)); }
};

TEST_F(BootLockTest, SemaphoreIsCreatedFreeAndNeverRaisedAboveOne) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // Traced by the expected pairs, the semaphore value reads -1 while absent. Get creates it at
    // 1, and a release while free returns 0 without raising it. A take drops it to 0, a release
    // brings it back to 1, and a second release returns 0 and leaves it at 1.
    EXPECT_EQ(StepsInside([] {
                  Steps steps;
                  steps.Add(SemValue());                // absent
                  steps.Add(VELMBootSemGet(nullptr));  // null
                  int id = -1;
                  steps.Add(VELMBootSemGet(&id));       // get
                  steps.Add(VELMBootSemRelease());      // release when free
                  steps.Add(TakeSem() ? 1 : 0);         // take
                  steps.Add(VELMBootSemRelease());      // release held
                  steps.Add(VELMBootSemRelease());      // again
                  return steps;
              }),
              (std::vector<Step>{{-1, -1}, {0, -1}, {1, 1}, {0, 1}, {1, 0}, {1, 1}, {0, 1}}));
    // An existing set keeps its value: a holder elsewhere still holds it.
    EXPECT_EQ(StepsInside([] {
                  // This process keeps the unit it took, so the value stays 0 and get returns 1
                  // without resetting it to 1.
                  TakeSem();
                  Steps steps;
                  int id = -1;
                  steps.Add(VELMBootSemGet(&id));  // get
                  return steps;
              }),
              (std::vector<Step>{{1, 0}}));
}

TEST_F(BootLockTest, FailedMountGivesBackExactlyWhatItTook) {
    // No boot partitions: both mount attempts fail.
    ASSERT_NO_FATAL_FAILURE(Start());
    // Each failed mount still ends with the value at 1. The unmount that follows returns 0 and
    // changes nothing.
    EXPECT_EQ(StepsInside([] {
                  Steps steps;
                  steps.Add(VELMBootMount());                // mount
                  steps.Add(VELMBootUmount());               // umount
                  steps.Add(VELMFactoryMount());             // factory
                  steps.Add(VELMFactoryUmount());            // umount
                  steps.Add(VELMBootLockRelease() ? 1 : 0);  // release
                  return steps;
              }),
              (std::vector<Step>{{-1, 1}, {0, 1}, {-1, 1}, {0, 1}, {1, 1}}));
    // The install flag gets "1" then "0" once for the boot attempt and once for the factory
    // attempt.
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
    // Neither unmount creates the semaphore or writes the flag. The directory left under
    // /tmp/bootmnt survives.
    EXPECT_EQ(StepsInside([] {
                  Steps steps;
                  steps.Add(VELMBootUmount());     // boot
                  steps.Add(VELMFactoryUmount());  // factory
                  return steps;
              }),
              (std::vector<Step>{{0, -1}, {0, -1}}));
    EXPECT_EQ(app->InstallFlagWrites(), "");
    EXPECT_TRUE(app->Exists("/tmp/bootmnt/keep"));
}

TEST_F(BootLockTest, MissingInstallFlagLeavesTheLockAndCountUntouched) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(app->Remove("/proc/sys/kernel/velm_install_flag"));
    // Without the flag file the mount fails, but the lock is still given back to 1.
    EXPECT_EQ(StepsInside([] {
                  Steps steps;
                  steps.Add(VELMBootMount());   // mount
                  steps.Add(VELMBootUmount());  // umount
                  return steps;
              }),
              (std::vector<Step>{{-1, 1}, {0, 1}}));
    EXPECT_TRUE(logmatch::LoggedParen(*app, "boot/boot_lock", "failed to open /proc/sys/kernel/velm_install_flag"))
        << SyslogDump();
}

TEST_F(BootLockTest, MountWaitsForAnotherHolderAndAKilledHolderFreesIt) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // The holder either releases after 400 ms itself or is killed after 400 ms. The 350 ms
    // threshold leaves a margin below that delay.
    for (bool kill : {false, true}) {
        std::optional<Waited> got = Inside(*app, [kill] {
            int ready[2];
            if (pipe(ready) != 0) return Waited{1};
            pid_t holder = fork();
            if (holder == 0) {
                // The holder reports over the pipe, so VELMBootMount is called only once the lock
                // is really held.
                char c = TakeSem() ? 'y' : 'n';
                if (write(ready[1], &c, 1) != 1) _exit(1);
                if (kill) pause();  // holds until killed
                usleep(400 * 1000);
                // This adds the unit back with SEM_UNDO, cancelling the undo adjustment TakeSem
                // made.
                sembuf op{0, 1, SEM_UNDO};
                semop(semget(VELM_BOOT_SEM_KEY, 1, 0), &op, 1);
                _exit(0);
            }
            char c = 0;
            if (read(ready[0], &c, 1) != 1 || c != 'y') return Waited{2};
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
            // The holder is reaped before SemValue is read, so its release or the kernel's undo
            // has already happened.
            waitpid(holder, &status, 0);
            if (killer > 0) waitpid(killer, nullptr, 0);
            return Waited{0, waited.count() >= 350, rc, SemValue()};
        }, 60);
        EXPECT_EQ(got, (Waited{0, true, -1, 1})) << (kill ? "killed holder" : "holder releases");
    }
    // Each of the two runs writes the flag up then down once.
    EXPECT_EQ(app->InstallFlagWrites(), "1010");
}

TEST_F(BootLockTest, RemoveBootFileWithoutPartitionFails) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // Removal mounts the boot partition first. With none present it returns -1, gives the lock
    // back and writes the flag once up and once down.
    EXPECT_EQ(StepsInside([] {
                  Steps steps;
                  steps.Add(UPDTRemoveBootFile("i211Tools.tgz"));  // remove
                  return steps;
              }),
              (std::vector<Step>{{-1, 1}}));
    EXPECT_EQ(app->InstallFlagWrites(), "10");
    EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "Failed to mount boot partition")) << SyslogDump();
}

}  // namespace
