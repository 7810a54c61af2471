// The simulated appliance itself: isolation from the host, files, programs,
// callables, syslog, the install-flag record and the events of watched runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

// The same key is looked up on the host and inside two appliances, to show that System V
// semaphores do not cross between them.
constexpr key_t kBootSemKey = 0x09335808;

TEST_F(ApplianceTest, FilesWrittenInsideStayInside) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // The host pid makes the name unique, so the host-side check cannot be fooled by a file left
    // over from another run.
    const std::string probe = "/tmp/appliance-probe-" + std::to_string(getpid());
    ASSERT_TRUE(app->WriteFile(probe, "inside\n"));
    ASSERT_TRUE(app->WriteFile("/etc/appliance-probe", "x"));
    EXPECT_EQ(app->ReadFile(probe).value_or(""), "inside\n");
    // access() runs on the host here, so a hit would mean the write escaped the appliance.
    EXPECT_NE(access(probe.c_str(), F_OK), 0) << "reached the host's /tmp";
    EXPECT_NE(access("/etc/appliance-probe", F_OK), 0) << "reached the host's /etc";

    // A program started inside the appliance sees the file the fixture wrote.
    appliance::RunResult cat = app->Run({"/bin/cat", probe});
    EXPECT_EQ(cat.exitCode, 0) << cat.err;
    EXPECT_EQ(cat.out, "inside\n");
    ASSERT_TRUE(app->Remove(probe));
    EXPECT_FALSE(app->Exists(probe));
}

TEST_F(ApplianceTest, InstalledSystemFollowsConfig) {
    // Switching options off must remove what they install: no /initrd and no hardware version
    // entry. The revision string is copied verbatim.
    config.initrd = false;
    config.enabledPackages = {"PhotoStation"};
    config.hwVersion.reset();
    config.hwRevision = "r2\n";
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_FALSE(app->Exists("/initrd"));
    EXPECT_TRUE(app->Exists("/var/packages/PhotoStation/enabled"));
    // Defaults left unchanged install the Config's default VERSION and info files.
    EXPECT_EQ(app->ReadFile("/etc.defaults/VERSION"), appliance::Config::DefaultVersion());
    EXPECT_EQ(app->ReadFile("/etc/velminfo.conf"), appliance::Config::DefaultInfo());
    EXPECT_FALSE(app->Exists("/proc/sys/kernel/velm_hw_version"));
    EXPECT_EQ(app->ReadFile("/proc/sys/kernel/velm_hw_revision").value_or(""), "r2\n");
}

TEST_F(ApplianceTest, ProgramRunReportsExitCodeOutputAndDirectory) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(app->MakeDirs("/volume1/upd@te"));
    appliance::RunOptions options;
    options.cwd = "/volume1/upd@te";
    options.input = "typed";
    appliance::RunResult r =
        app->Run({"/bin/sh", "-c", "pwd; cat; echo oops >&2; echo $$ >&2; exit 7"}, options);
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.out, "/volume1/upd@te\ntyped");
    // Only the first five characters are compared, because the pid that follows them varies.
    EXPECT_EQ(r.err.substr(0, 5), "oops\n");

    appliance::RunResult killed = app->Run({"/bin/sh", "-c", "kill -9 $$"});
    // A process killed by a signal reports exit code -1 with that signal set.
    EXPECT_EQ(killed.exitCode, -1);
    EXPECT_EQ(killed.signal, SIGKILL);

    // A one-second limit on a 30-second sleep must end in a timeout.
    options.timeoutSeconds = 1;
    options.input.clear();
    appliance::RunResult slow = app->Run({"/bin/sleep", "30"}, options);
    EXPECT_TRUE(slow.timedOut);
}

TEST_F(ApplianceTest, CallableResultOutputAndSyslog) {
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::InsideResult r = app->RunInside([] {
        // Prints 2 or 0 instead of the pid, so the expected output is fixed.
        std::printf("pid %d\n", static_cast<int>(getpid()) > 1 ? 2 : 0);
        syslog(LOG_ERR, "probe.c:%d callable %s", 12, "speaks");
        syslog(LOG_WARNING, "second line");
        // A negative return value must come back unchanged.
        return -42;
    });
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.result, -42);
    EXPECT_EQ(r.out, "pid 2\n");
    // syslog calls made by the callable are captured in order, with their priority and formatted
    // message.
    std::vector<appliance::SyslogLine> lines = app->Syslog();
    ASSERT_EQ(lines.size(), 2u) << SyslogDump();
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    EXPECT_EQ(lines[0].message, "probe.c:12 callable speaks");
    EXPECT_EQ(lines[1].priority, LOG_WARNING);

    appliance::InsideResult crashed = app->RunInside([] {
        raise(SIGSEGV);
        return 0;
    });
    // A callable killed by a signal is reported as not completed, along with that signal.
    EXPECT_FALSE(crashed.completed);
    EXPECT_EQ(crashed.signal, SIGSEGV);
}

TEST_F(ApplianceTest, InstallFlagRecordsEveryWrite) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // 1<>$f opens the flag read-write without truncating it, once per printf, so the record holds
    // three separate writes. test -p makes the exit code depend on the flag being a named pipe.
    appliance::RunResult r = app->Run({"/bin/sh", "-c",
                                       "f=/proc/sys/kernel/velm_install_flag; printf 1 1<>$f; printf 1 1<>$f; "
                                       "printf 0 1<>$f; test -p $f"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(app->InstallFlagWrites(), "110");
}

TEST_F(ApplianceTest, SemaphoresAndProcessesAreIsolated) {
    // Looked up before starting, so the host check below runs only when the host had no such
    // semaphore beforehand.
    int hostBefore = semget(kBootSemKey, 1, 0);
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::InsideResult created = app->RunInside([] {
        // IPC_EXCL fails if the key already exists, so success proves the appliance starts without
        // it.
        int id = semget(kBootSemKey, 1, IPC_CREAT | IPC_EXCL | 0666);
        return id >= 0 ? 0 : errno;
    });
    EXPECT_TRUE(created.completed);
    EXPECT_EQ(created.result, 0) << "boot semaphore already present inside a fresh appliance";
    if (hostBefore < 0) {
        EXPECT_LT(semget(kBootSemKey, 1, 0), 0) << "semaphore reached the host";
    }

    // A second appliance built from the same config must not see the first one's semaphore.
    auto other = appliance::Appliance::Create(config);
    ASSERT_NE(other, nullptr) << appliance::Appliance::CreateError();
    appliance::InsideResult seen = other->RunInside([] { return semget(kBootSemKey, 1, 0) >= 0 ? 1 : 0; });
    EXPECT_EQ(seen.result, 0) << "semaphore shared between appliances";

    // A background child keeps the appliance busy; destroying app must still remove its first
    // process.
    appliance::RunResult background = app->Run({"/bin/sh", "-c", "sleep 100 & echo $!"});
    ASSERT_EQ(background.exitCode, 0);
    pid_t first = app->FirstPid();
    app.reset();
    // kill with signal 0 only checks existence; ESRCH means the first pid no longer exists on the
    // host.
    EXPECT_NE(kill(first, 0), 0) << "first process survived";
    EXPECT_EQ(errno, ESRCH);
}

// The events of a watched run name what happens to files by path, whoever does it: the
// commands a program runs (cp into a file or a folder, a shell's redirection, rm, sync)
// and a program doing the same itself give the same events; reading gives none.
TEST_F(ApplianceTest, WatchedRunsNameFileEventsAlikeForCommandsAndThePrograms) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(app->MakeDirs("/volume1/w"));
    appliance::RunOptions options;
    options.cwd = "/volume1/w";
    // A WatchOptions with no pattern records events without killing anything.
    appliance::RunResult commands =
        app->Run({"/bin/sh", "-c",
                  "cp -f /etc.defaults/VERSION copied && cp -f /etc.defaults/VERSION /volume1/w/ && "
                  "echo x > redirected && cat copied >&2 && rm -f copied && sync"},
                 options, appliance::WatchOptions{});
    ASSERT_EQ(commands.exitCode, 0) << commands.err;
    // The folder is recreated, so the program's own run starts from the same empty state.
    ASSERT_TRUE(app->Remove("/volume1/w") && app->MakeDirs("/volume1/w"));

    std::vector<std::string> own;
    appliance::InsideResult program = app->RunInside(
        [] {
            if (chdir("/volume1/w") != 0) return 1;
            int dir = open("/volume1/w", O_RDONLY | O_DIRECTORY);
            // Performs the same operations directly: a relative open, an openat against a
            // directory descriptor, an absolute path with a doubled slash, and a read-only open
            // that must produce no event.
            int fds[] = {open("copied", O_WRONLY | O_CREAT | O_TRUNC, 0644),
                         openat(dir, "VERSION", O_WRONLY | O_CREAT | O_EXCL, 0644),
                         open("/volume1//w/redirected", O_RDWR | O_CREAT, 0644), open("/etc.defaults/VERSION", O_RDONLY)};
            for (int fd : fds)
                if (fd < 0) return 2;
            for (int fd : fds) close(fd);
            close(dir);
            if (unlink("copied") != 0) return 3;
            sync();
            return 0;
        },
        30, &own);
    ASSERT_TRUE(program.completed);
    ASSERT_EQ(program.result, 0);

    // exec events differ between a shell running cp and rm and a single program, so they are
    // dropped before comparing.
    auto fileEvents = [](const std::vector<std::string> &events) {
        std::vector<std::string> kept;
        for (const std::string &e : events)
            if (e.rfind("exec ", 0) != 0) kept.push_back(e);
        return kept;
    };
    // Paths appear absolute and normalised: relative names, the openat descriptor and the doubled
    // slash all resolve to /volume1/w/..., and cat's read leaves no event.
    const std::vector<std::string> expected{"open-write /volume1/w/copied", "open-write /volume1/w/VERSION",
                                            "open-write /volume1/w/redirected", "unlink /volume1/w/copied", "sync"};
    EXPECT_EQ(fileEvents(commands.events), expected);
    EXPECT_EQ(fileEvents(own), expected);
}

// A watched run is killed at the chosen occurrence of the first event a pattern matches as a
// whole, before the call takes place; a pattern that matches no event kills nothing and says so
// (killedAtPoint), which the crash-point rows assert so that a point cannot vanish unseen.
TEST_F(ApplianceTest, WatchedRunsAreKilledBeforeTheMatchingEventOnly) {
    struct KillCase {
        const char *pattern;
        int occurrence;
        bool killed;
        std::vector<std::string> left;  // the files of the folder afterwards
    };
    // The script creates first, then second, syncs second and removes first. Occurrence 2 of the
    // wildcard is second's creation, so only first is left; killing at first's unlink leaves both
    // files.
    const KillCase cases[] = {
        {"open-write /volume1/w/second", 1, true, {"first"}},
        {"open-write /volume1/w/*", 2, true, {"first"}},
        {"unlink /volume1/w/first", 1, true, {"first", "second"}},
        {"open-write /volume1/w/sec", 1, false, {"second"}},  // a part of an event matches nothing
        {"sync", 1, false, {"second"}},                       // nor another kind that starts alike
        {"unlink /volume1/w/third", 1, false, {"second"}},
    };
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::RunOptions options;
    options.cwd = "/volume1/w";
    for (const KillCase &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " #" + std::to_string(c.occurrence));
        // Each case starts from an empty folder.
        ASSERT_TRUE(app->Remove("/volume1/w") && app->MakeDirs("/volume1/w"));
        appliance::RunResult r = app->Run({"/bin/sh", "-c", "echo a > first; echo b > second; sync second; rm first"},
                                          options, appliance::WatchOptions{c.pattern, c.occurrence});
        // A pattern that matches nothing lets the script finish, leaving only second, with no
        // signal and killedAtPoint false.
        EXPECT_EQ(r.killedAtPoint, c.killed);
        EXPECT_EQ(r.signal, c.killed ? SIGKILL : 0);
        EXPECT_EQ(app->ListDir("/volume1/w").value_or(std::vector<std::string>{}), c.left);
    }
}

// A test process that dies without cleaning up takes the appliance with it:
// the first process gets SIGKILL and every loop device is detached.
TEST(ApplianceTeardown, KilledOwnerLeavesNothingBehind) {
    // The child sends two longs through this pipe: its appliance's first pid, and the minor number
    // of /dev/velmboot2, which is used below as the loop device's number.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t owner = fork();
    if (owner == 0) {
        close(report[0]);
        appliance::Config config;
        config.bootPartition = appliance::PartitionSpec{};
        appliance::VolumeSpec volume;
        volume.sizeKiB = 4096;
        config.volumes = {volume};
        auto app = appliance::Appliance::Create(config);
        // Exits without writing, so the parent's read comes up short and the test fails there.
        if (!app) _exit(1);
        auto boot = app->Stat("/dev/velmboot2");
        long values[2] = {static_cast<long>(app->FirstPid()), boot ? static_cast<long>(minor(boot->st_rdev)) : -1};
        (void)!write(report[1], values, sizeof values);
        raise(SIGKILL);  // no destructor runs
    }
    close(report[1]);
    long values[2] = {0, -1};
    // Both values must arrive; a short read means the child failed before reporting.
    ASSERT_EQ(read(report[0], values, sizeof values), static_cast<ssize_t>(sizeof values));
    close(report[0]);
    waitpid(owner, nullptr, 0);
    // The value stays -1 when the child found no boot device node.
    ASSERT_GE(values[1], 0);
    const std::string backing = "/sys/block/loop" + std::to_string(values[1]) + "/loop/backing_file";
    // Running means present and not a zombie (the host's init reaps it in its own time).
    auto running = [](long pid) {
        std::FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (!f) return false;
        char state = 0;
        // Skips the pid and the command name in parentheses, then reads the state letter.
        bool ok = std::fscanf(f, "%*d (%*[^)]) %c", &state) == 1;
        std::fclose(f);
        return ok && state != 'Z';
    };
    bool gone = false;
    // Polls up to 500 times at 10 ms, about five seconds in all, until the first process is no
    // longer running and the loop device's backing_file entry is gone.
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !running(values[0]) && access(backing.c_str(), F_OK) != 0;
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone) << "first process or loop device survived its owner";
}

}  // namespace
