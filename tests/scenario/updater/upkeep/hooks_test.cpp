// Version hooks inside the simulated appliance: the shipped tables, the build
// number gate, the results of actions and the walk over hard and soft hooks.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "appliance.h"
#include "inside_programs.h"
#include "inside_value.h"
#include "support/log_match.h"
#include "platform/proc/proc.h"
#include "updater/upkeep/hooks.h"

namespace {

using appliance::Appliance;

constexpr const char kTrace[] = "/tmp/hook.trace";

// Actions run in a child: each leaves one letter in the trace file.
void Trace(char letter) {
    int fd = open(kTrace, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        ssize_t written = write(fd, &letter, 1);
        (void)written;
        close(fd);
    }
}
int32_t ActA() { return Trace('a'), 0; }
int32_t ActB() { return Trace('b'), 0; }
int32_t ActFail7() { return Trace('f'), 7; }
int32_t Act256() { return Trace('x'), 256; }
int32_t ActMinus1() { return Trace('m'), -1; }
int32_t Act3() { return 3; }
int32_t ActSegv() { return raise(SIGSEGV), 0; }
int32_t ActAbort() { abort(); }

std::string SyslogText(Appliance &app) {
    std::string all;
    for (const auto &line : app.Syslog()) all += "\n  " + line.message;
    return all;
}

std::unique_ptr<Appliance> Make(std::optional<std::string> version) {
    appliance::Config config;
    config.version = std::move(version);
    auto app = Appliance::Create(config);
    EXPECT_TRUE(app) << Appliance::CreateError();
    return app;
}

// Pid of a short-lived probe child; in the appliance's own PID namespace pids
// are handed out one after another, so two probes count the forks between them.
pid_t ProbePid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(Hooks, ShippedTablesRunOneQuietPreChildAndNoPostChild) {
    auto app = Make(std::string("buildnumber=\"4200\"\n"));
    ASSERT_TRUE(app);
    // The hooks' result and the children they started, brought back as one value.
    struct HookRun {
        int result;
        int forks;
    };
    struct Case {
        int kind;
        int forks;
    } cases[] = {{1, 1}, {0, 0}, {7, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        std::optional<HookRun> run = inside::Value<HookRun>(*app, [&] {
            pid_t before = ProbePid();
            int result = UPDTHookExecute(c.kind);
            pid_t after = ProbePid();
            return HookRun{result, static_cast<int>(after - before - 1)};
        });
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->result, 0);
        EXPECT_EQ(run->forks, c.forks);
    }
    EXPECT_FALSE(app->SyslogContains("execute hook action"));
    EXPECT_FALSE(app->SyslogContains("failed"));
}

TEST(Hooks, BuildNumberIsTheDecimalPrefixOfTheVersionKey) {
    auto app = Make(std::nullopt);
    ASSERT_TRUE(app);
    struct Case {
        const char *version;  // nullptr: no VERSION file
        uint32_t build;
    } cases[] = {
        {nullptr, 0},
        {"buildnumber=\"5000\"\n", 5000},
        {"buildnumber=\"12x\"\n", 12},
        {"buildnumber=\"x12\"\n", 0},
        {"buildnumber=\"\"\n", 0},
        {"majorversion=\"6\"\n", 0},
        {"buildnumber=\"  42\"\n", 42},
        {"buildnumber=\"-3\"\n", static_cast<uint32_t>(-3)},
        {"buildnumber=\"99999999999999\"\n", 2147483647u},
    };
    for (const Case &c : cases) {
        if (c.version) {
            ASSERT_TRUE(app->WriteFile("/etc.defaults/VERSION", c.version));
        } else {
            app->Remove("/etc.defaults/VERSION");
        }
        auto r = app->RunInside([] { return static_cast<int>(UPDTHookBuildNumber()); });
        ASSERT_TRUE(r.completed);
        EXPECT_EQ(static_cast<uint32_t>(r.result), c.build) << (c.version ? c.version : "(no file)");
    }
    // Only the unreadable file is reported.
    int reports = 0;
    for (const auto &line : app->Syslog()) {
        if (line.message.find("updater_hook.c:") != std::string::npos &&
            line.message.find("Failed to get buildnum from /etc.defaults/VERSION") != std::string::npos)
            ++reports;
    }
    EXPECT_EQ(reports, 1);
}

TEST(Hooks, VersionGateRunsHooksUpToTheirBuild) {
    static const HOOK_ACTION table[] = {
        {5000, ActA, HOOK_TYPE_HARD},
        {0, ActB, 0},
        {0, nullptr, 0},
    };
    auto app = Make(std::nullopt);
    ASSERT_TRUE(app);
    struct Case {
        const char *version;
        const char *trace;
    } cases[] = {
        {"buildnumber=\"4999\"\n", "ab"},
        {"buildnumber=\"5000\"\n", "ab"},
        {"buildnumber=\"5001\"\n", "b"},
        {nullptr, "ab"},  // no VERSION: build 0, every hook runs
    };
    for (const Case &c : cases) {
        if (c.version) {
            ASSERT_TRUE(app->WriteFile("/etc.defaults/VERSION", c.version));
        } else {
            app->Remove("/etc.defaults/VERSION");
        }
        app->Remove(kTrace);
        size_t before = app->Syslog().size();
        auto r = app->RunInside([] { return UPDTHookTableWalk(table, UPDT_HOOK_PRE, UPDTHookBuildNumber()).result; });
        ASSERT_TRUE(r.completed);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(app->ReadFile(kTrace).value_or(""), c.trace) << (c.version ? c.version : "(no file)");
        auto lines = app->Syslog();
        int announced = 0;
        for (size_t i = before; i < lines.size(); ++i) {
            if (lines[i].message.find("execute hook action for version: 5000") != std::string::npos) ++announced;
        }
        EXPECT_EQ(announced, std::string(c.trace).find('a') != std::string::npos ? 1 : 0);
    }
}

// An action's result reaches the parent as its exit-status byte; an action that
// crashes has failed (-1), logged with the signal's number.
TEST(Hooks, ActionResultReachesTheParentAsItsExitStatusByte) {
    auto app = Make(std::nullopt);
    ASSERT_TRUE(app);
    struct Case {
        const char *name;
        int32_t (*action)();
        int result;
        const char *logged;
    } cases[] = {
        {"returns 0", ActA, 0, nullptr},
        {"returns 3", Act3, 3, nullptr},
        {"returns 7", ActFail7, 7, nullptr},
        {"returns 256", Act256, 0, nullptr},
        {"returns -1", ActMinus1, 255, nullptr},
        {"raises SIGSEGV", ActSegv, -1, "hook action ended by signal 11"},
        {"calls abort", ActAbort, -1, "hook action ended by signal 6"},
    };
    for (const Case &c : cases) {
        auto r = app->RunInside([&] { return UPDTHookActionFork(c.action); });
        ASSERT_TRUE(r.completed) << c.name;
        EXPECT_EQ(r.result, c.result) << c.name;
        if (c.logged) {
            EXPECT_TRUE(logmatch::Logged(*app, "updater_hook.c", c.logged)) << c.name << SyslogText(*app);
        }
    }
    auto r = app->RunInside([] { return UPDTHookActionRun(nullptr, 0); });
    EXPECT_EQ(r.result, -1);
    EXPECT_TRUE(logmatch::Logged(*app, "updater_hook.c", "bad parameter"));
}

TEST(Hooks, HardPreHookStopsTheWalkSoftAndPostHooksDoNot) {
    static const HOOK_ACTION hardFirst[] = {{0, ActFail7, HOOK_TYPE_HARD}, {0, ActA, HOOK_TYPE_HARD}, {0, nullptr, 0}};
    static const HOOK_ACTION softFirst[] = {{0, ActFail7, 1}, {0, ActA, HOOK_TYPE_HARD}, {0, nullptr, 0}};
    static const HOOK_ACTION minusOne[] = {{0, ActMinus1, HOOK_TYPE_HARD}, {0, ActA, 0}, {0, nullptr, 0}};
    // A crashed hard pre-hook stops the upgrade as a failed fork does: -1, the tool's exit status 255.
    static const HOOK_ACTION crashing[] = {{0, ActSegv, HOOK_TYPE_HARD}, {0, ActA, 0}, {0, nullptr, 0}};
    static const HOOK_ACTION post[] = {{6000, ActFail7, HOOK_TYPE_HARD}, {0, ActMinus1, 0}, {0, ActB, 0}, {0, nullptr, 0}};
    auto app = Make(std::string("buildnumber=\"4200\"\n"));
    ASSERT_TRUE(app);
    struct Case {
        const char *name;
        const HOOK_ACTION *table;
        UPDT_HOOK_KIND kind;
        int result;  // the walk's result; -2 when it was not interrupted
        const char *trace;
        const char *logged;
        int exitStatus;  // the process's exit status for that result, as "-k" ends
    } cases[] = {
        // A failing hard pre-hook stops the upgrade, and "-k" ends with its result.
        {"hard pre fails first", hardFirst, UPDT_HOOK_PRE, 7, "f",
         "upgrade flow is interruptted by hard type pre-hook, err=7", 7},
        {"soft pre fails first", softFirst, UPDT_HOOK_PRE, -2, "fa", "failed to execute action: 0", 0},
        {"hard pre returns -1", minusOne, UPDT_HOOK_PRE, 255, "m",
         "upgrade flow is interruptted by hard type pre-hook, err=255", 255},
        {"hard pre crashes", crashing, UPDT_HOOK_PRE, -1, "",
         "upgrade flow is interruptted by hard type pre-hook, err=-1", 255},
        {"post hooks fail", post, UPDT_HOOK_POST, -2, "fmb", "post-hook of version 6000 failed, err=7", 0},
    };
    for (const Case &c : cases) {
        app->Remove(kTrace);
        auto r = app->RunInside([&] {
            UPDT_HOOK_WALK walk = UPDTHookTableWalk(c.table, c.kind, UPDTHookBuildNumber());
            return walk.interrupted ? walk.result : -2;
        });
        ASSERT_TRUE(r.completed) << c.name;
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(app->ReadFile(kTrace).value_or(""), c.trace) << c.name;
        EXPECT_TRUE(logmatch::Logged(*app, "updater_hook.c", c.logged)) << c.name;
        // The program ends "-k" with the exit code of the hooks' result, as main does.
        auto tool = app->RunInside([&] {
            ChildProcess program(fork());
            if (program.get() == 0) {
                UPDT_HOOK_WALK walk = UPDTHookTableWalk(c.table, c.kind, 0);
                _exit(UPDTExitCode(UPDTHookExit(walk.interrupted ? walk.result : 0)));
            }
            std::optional<ExitStatus> status = program.Wait();
            return status ? status->code() : -2;
        });
        ASSERT_TRUE(tool.completed) << c.name;
        EXPECT_EQ(tool.result, c.exitStatus) << c.name;
    }
    EXPECT_TRUE(logmatch::Logged(*app, "updater_hook.c", "post-hook of version 0 failed, err=255"));
    EXPECT_FALSE(app->SyslogContains("interruptted by hard type pre-hook, err=0"));
}

// What the updater's "-k" mode gave: the children its hooks started, its exit status, and
// the exit status of the run that refused an option.
struct KModeRun {
    int children;
    int code;
    int refused;
    bool operator==(const KModeRun &) const = default;
};
[[maybe_unused]] void PrintTo(const KModeRun &r, std::ostream *os) {
    *os << "{children " << r.children << ", exit " << r.code << ", refused " << r.refused << "}";
}

TEST(Hooks, UpdaterKModesStartOnePreChildAndNoPostChild) {
    auto app = Make(std::string("buildnumber=\"4200\"\n"));
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->InstallUpdater("/upd@te/updater"));
    // Pids in the appliance's namespace are handed out one after another. The
    // gap between two probes around the updater with hooks, less the gap around
    // the same updater refusing an option (which starts nothing), counts the
    // processes the hooks start; whatever the build adds to every run of the
    // program (a sanitizer's helper at exit, say) cancels out.
    struct Case {
        std::vector<std::string> kinds;
        int children;
    } cases[] = {{{"pre"}, 1}, {{"post"}, 0},
                 // Both kinds given: the pre-hooks come first in the dispatch, whatever the order.
                 {{"pre", "post"}, 1}, {{"post", "pre"}, 1}};
    for (const Case &c : cases) {
        std::vector<std::string> argv{"/upd@te/updater"};
        for (const std::string &kind : c.kinds) argv.insert(argv.end(), {"-k", kind});
        SCOPED_TRACE(argv.back());
        std::optional<KModeRun> run = inside::Value<KModeRun>(*app, [&] {
            pid_t a = ProbePid();
            int refused = inside::RunProgram({"/upd@te/updater", "-k", "none"}, "/");
            pid_t b = ProbePid();
            int code = inside::RunProgram(argv, "/");
            pid_t after = ProbePid();
            return KModeRun{static_cast<int>((after - b) - (b - a)), code, refused};
        });
        EXPECT_EQ(run, (KModeRun{c.children, 0, 255}));
    }
    EXPECT_FALSE(app->SyslogContains("execute hook action"));
    EXPECT_FALSE(app->SyslogContains("updater_hook.c:"));
}

}  // namespace
