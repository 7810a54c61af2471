// The database dump and the service reason reset inside the simulated appliance.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "appliance.h"
#include "platform/servicecfg/servicecfg.h"
#include "updater/upkeep/maintenance.h"

namespace {

using appliance::Appliance;

// The fixed path the dump writes its script to and runs it from; every test below checks that
// nothing is left at this path afterwards, whatever the outcome.
constexpr const char kScript[] = "/tmp/.@DDPGDUMP.sh";
// The dump script calls this path with "start" and then "stop", so the tests put their own shell
// script here to record those calls and what existed while they ran.
constexpr const char kStartScript[] = "/usr/velm/etc.defaults/rc.sysv/pgsql.sh";

// VERSION content with major version 6 and the build quoted; for example, Version("5873") yields
// majorversion="6" and buildnumber="5873" on two lines.
std::string Version(const std::string &build) { return "majorversion=\"6\"\nbuildnumber=\"" + build + "\"\n"; }

// Stand-ins: the start script keeps a copy of the dump script as it is while
// it runs, and pg_dumpall records its arguments.
std::unique_ptr<Appliance> MakeWithStandIns(int stopStatus = 0) {
    // The start script appends each argument to /tmp/pgsql.calls. On "start" it snapshots the dump
    // script's bytes and its mode, owner and type, and "stop" exits with stopStatus, so a test can
    // make the dump script end in failure.
    appliance::Config config;
    config.files = {
        {kStartScript,
         "#!/bin/sh\n"
         "echo \"$1\" >> /tmp/pgsql.calls\n"
         "if [ \"$1\" = start ]; then cp /tmp/.@DDPGDUMP.sh /tmp/seen.sh; stat -c '%a %u %F' /tmp/.@DDPGDUMP.sh > /tmp/seen.stat; fi\n"
         "if [ \"$1\" = stop ]; then exit " + std::to_string(stopStatus) + "; fi\n",
         0755},
        {"/usr/bin/pg_dumpall", "#!/bin/sh\necho \"$@\" > /tmp/pg_dumpall.args\n", 0755},
    };
    // Failures here use EXPECT rather than ASSERT because gtest's ASSERT macros need a void
    // function; callers ASSERT on the returned pointer instead.
    auto app = Appliance::Create(config);
    EXPECT_TRUE(app) << Appliance::CreateError();
    if (app) {
        // /var/services/pgsql resolves to /tmp/pgdata, which is why the pg_dumpall output path
        // expected below is inside /tmp/pgdata.
        EXPECT_TRUE(app->MakeDirs("/tmp/pgdata"));
        EXPECT_TRUE(app->MakeDirs("/var/services"));
        EXPECT_TRUE(app->Symlink("/tmp/pgdata", "/var/services/pgsql"));
    }
    return app;
}

// `extra` is spliced in just before the closing brace, so it must be empty or start with a comma,
// as in R"(,"is_package":"yes")".
appliance::FileSpec Service(const std::string &name, const std::string &extra) {
    return {"/usr/velm/etc/velmservice.d/" + name + ".cfg", R"({"auto_start":"yes","init_job_map":{"upstart":["job"]})" + extra + "}",
            0644};
}

// Joins every syslog message with newlines so a test can search for a phrase anywhere in the log.
std::string Messages(Appliance &app) {
    std::string all;
    for (const auto &line : app.Syslog()) all += line.message + "\n";
    return all;
}

// Only builds below 5874 dump, and "-4" and "abc" count as below. A number too large for any
// integer type and a missing buildnumber do not dump.
TEST(DumpDatabase, RunsTheExactScriptOnBuildsBelow5874AndAlwaysRemovesIt) {
    struct Case {
        const char *version;  // nullptr: "buildnumber" missing
        bool dumps;
    } cases[] = {
        {"5873", true}, {"1", true}, {"-4", true}, {"abc", true},
        {"5874", false}, {"7135", false}, {"99999999999999999999", false}, {nullptr, false},
    };
    // Each case gets a fresh appliance, so files left by one run cannot satisfy the checks of the
    // next.
    for (const Case &c : cases) {
        const std::string name = c.version ? c.version : "(missing)";
        auto app = MakeWithStandIns();
        ASSERT_TRUE(app);
        // For the missing case only the majorversion line is written, so there is no build number
        // to read.
        ASSERT_TRUE(app->WriteFile("/etc.defaults/VERSION", c.version ? Version(c.version) : "majorversion=\"6\"\n"));
        // The path already holds a world-writable script that would leave /tmp/old.ran if it ran.
        // The checks expect it to be replaced, never executed, and removed even when no dump
        // happens.
        ASSERT_TRUE(app->WriteFile(kScript, "#!/bin/sh\necho old >> /tmp/old.ran\n", 0777));
        // The comma expression discards the void call and gives the run a result of 0.
        auto r = app->RunInside([] { return UPDTDumpDatabase(), 0; });
        ASSERT_TRUE(r.completed) << name;
        EXPECT_FALSE(app->Exists(kScript)) << name;
        EXPECT_FALSE(app->Exists("/tmp/old.ran")) << name;
        std::string log = Messages(*app);
        if (c.dumps) {
            // The snapshot must equal kUpdtDumpScript byte for byte, and the 431-byte size pins
            // its length as well, so any edit to the script needs this number updated too.
            EXPECT_EQ(app->ReadFile("/tmp/seen.sh").value_or(""), std::string(kUpdtDumpScript)) << name;
            EXPECT_EQ(app->ReadFile("/tmp/seen.sh").value_or("").size(), 431u) << name;
            // At the time it ran, the script had mode 700, uid 0 and was a regular file, not the
            // 0777 file planted above.
            EXPECT_EQ(app->ReadFile("/tmp/seen.stat").value_or(""), "700 0 regular file\n") << name;
            // start and then stop, once each and in that order.
            EXPECT_EQ(app->ReadFile("/tmp/pgsql.calls").value_or(""), "start\nstop\n") << name;
            EXPECT_EQ(app->ReadFile("/tmp/pg_dumpall.args").value_or(""),
                      "-U postgres --disable-triggers -f /tmp/pgdata/pgsql-32bit.sql\n")
                << name;
            // A successful dump logs nothing containing "dump", so neither failure message
            // appeared.
            EXPECT_EQ(log.find("dump"), std::string::npos) << name << "\n" << log;
        } else {
            // Without a dump the start script is never called, so the call record does not exist.
            EXPECT_FALSE(app->Exists("/tmp/pgsql.calls")) << name;
        }
        // A missing build number logs its own message with an "updater.c:" location, followed by
        // the general dump failure.
        if (!c.version) {
            EXPECT_NE(log.find("updater.c:"), std::string::npos) << log;
            EXPECT_NE(log.find("Failed to get build number"), std::string::npos) << log;
            EXPECT_NE(log.find("Failed to dump pgsql database."), std::string::npos) << log;
        }
    }
}

TEST(DumpDatabase, PlantedLinkAtTheScriptPathIsNeverFollowed) {
    struct Case {
        const char *name;
        const char *target;
        bool targetExists;
    } cases[] = {
        {"link to a file", "/tmp/victim", true},
        {"dangling link", "/tmp/created-through-link", false},
        {"link to a directory", "/tmp/victimdir", false},
    };
    for (const Case &c : cases) {
        auto app = MakeWithStandIns();
        ASSERT_TRUE(app);
        ASSERT_TRUE(app->WriteFile("/etc.defaults/VERSION", Version("5873")));
        // Only the file case creates its target; in the other two cases the target path does not
        // exist beforehand.
        if (c.targetExists) {
            ASSERT_TRUE(app->WriteFile(c.target, "keep\n", 0755));
        }
        ASSERT_TRUE(app->Symlink(c.target, kScript));
        auto r = app->RunInside([] { return UPDTDumpDatabase(), 0; });
        ASSERT_TRUE(r.completed) << c.name;
        // The full script still ran from the path, so the link was replaced rather than written
        // through.
        EXPECT_EQ(app->ReadFile("/tmp/seen.sh").value_or(""), std::string(kUpdtDumpScript)) << c.name;
        EXPECT_FALSE(app->Exists(kScript)) << c.name;
        // An existing target keeps its content, and a missing target is not created through the
        // link.
        if (c.targetExists) {
            EXPECT_EQ(app->ReadFile(c.target).value_or(""), "keep\n") << c.name;
        } else {
            EXPECT_FALSE(app->Exists(c.target)) << c.name;
        }
    }
}

TEST(DumpDatabase, FailuresAreLoggedAndTheScriptStillRemoved) {
    // The dump script ends with the start script's "stop": its status is the script's.
    auto app = MakeWithStandIns(3);
    ASSERT_TRUE(app);
    // 5000 is below 5874, so the dump runs and reaches the failing "stop".
    ASSERT_TRUE(app->WriteFile("/etc.defaults/VERSION", Version("5000")));
    auto r = app->RunInside([] { return UPDTDumpDatabase(), 0; });
    ASSERT_TRUE(r.completed);
    EXPECT_FALSE(app->Exists(kScript));
    std::string log = Messages(*app);
    // The script's exit status is logged in hex after "[0x".
    EXPECT_NE(log.find("failed to dump database[0x"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to dump pgsql database."), std::string::npos) << log;

    // A directory in the way: the script cannot be created.
    auto blocked = MakeWithStandIns();
    ASSERT_TRUE(blocked);
    ASSERT_TRUE(blocked->WriteFile("/etc.defaults/VERSION", Version("5000")));
    // A non-empty directory sits at the script path, so creating the script fails with EEXIST and
    // the start script is never reached.
    ASSERT_TRUE(blocked->MakeDirs(std::string(kScript) + "/inner"));
    r = blocked->RunInside([] { return UPDTDumpDatabase(), 0; });
    ASSERT_TRUE(r.completed);
    EXPECT_FALSE(blocked->Exists("/tmp/pgsql.calls"));
    log = Messages(*blocked);
    EXPECT_NE(log.find("failed to create script for upgrading PostgreSQL [File exists]"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to dump pgsql database."), std::string::npos) << log;
}

// The dump against a real PostgreSQL server that the stand-in start script
// starts and stops as the postgres user, on a unix socket only.
TEST(DumpDatabase, DumpsARealPostgresqlServer) {
    appliance::Config config;
    // The appliance writes this VERSION content itself, so no WriteFile is needed.
    config.version = Version("5873");
    // PGDATA is read through the /var/services/pgsql link, and PGBIN is the highest installed bin
    // directory by sort -V. The server runs as postgres with no TCP listener, its socket in
    // /run/postgresql and fsync off.
    config.files = {
        {kStartScript,
         "#!/bin/sh\n"
         "PGDATA=\"$(/usr/bin/readlink /var/services/pgsql)\"\n"
         "PGBIN=\"$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)\"\n"
         "AS_PG='/usr/bin/setpriv --reuid=postgres --regid=postgres --init-groups'\n"
         "case \"$1\" in\n"
         "start) $AS_PG \"$PGBIN/pg_ctl\" -D \"$PGDATA\" -w -t 60 -l /tmp/pgsql.log -o \"-c listen_addresses= "
         "-c unix_socket_directories=/run/postgresql -c fsync=off\" start ;;\n"
         "stop) $AS_PG \"$PGBIN/pg_ctl\" -D \"$PGDATA\" -w -t 60 -m fast stop ;;\n"
         "esac\n",
         0755},
    };
    auto app = Appliance::Create(config);
    ASSERT_TRUE(app) << Appliance::CreateError();
    // Runs a shell command in the appliance from "/" with empty input and a 120 s limit. A nonzero
    // exit is reported with its output and returned as false.
    auto sh = [&](const std::string &command) {
        auto r = app->Run({"/bin/sh", "-c", command}, {.cwd = "/", .input = "", .timeoutSeconds = 120});
        EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.out << r.err;
        return r.exitCode == 0;
    };
    // The data lives on a 256 MB tmpfs owned by postgres, and /var/services/pgsql points at the
    // data directory that initdb creates next.
    ASSERT_TRUE(sh("mkdir -p /srv/pgsql /run/postgresql /var/services && mount -t tmpfs -o size=256m tmpfs /srv/pgsql && "
                   "chown postgres:postgres /srv/pgsql /run/postgresql && ln -s /srv/pgsql/data /var/services/pgsql"));
    // Trust authentication lets psql and pg_dumpall connect as postgres without a password.
    ASSERT_TRUE(sh("PGBIN=\"$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)\"; "
                   "/usr/bin/setpriv --reuid=postgres --regid=postgres --init-groups "
                   "\"$PGBIN/initdb\" -D /srv/pgsql/data -U postgres -A trust --locale=C -E UTF8 --no-sync"));
    // psql's status is saved so that the server is stopped even when psql fails, and that status
    // becomes the command's exit code.
    ASSERT_TRUE(sh("/usr/velm/etc.defaults/rc.sysv/pgsql.sh start && "
                   "/usr/bin/psql -U postgres -v ON_ERROR_STOP=1 -c 'CREATE TABLE upgrade_probe (id int, note text);' "
                   "-c \"INSERT INTO upgrade_probe VALUES (7, 'kept across the upgrade');\"; status=$?; "
                   "/usr/velm/etc.defaults/rc.sysv/pgsql.sh stop && exit $status"));

    // The 180 s limit has to cover server start, the dump and the stop.
    auto r = app->RunInside([] { return UPDTDumpDatabase(), 0; }, 180);
    ASSERT_TRUE(r.completed);
    EXPECT_FALSE(app->Exists(kScript));
    // The dump lands in the directory /var/services/pgsql resolves to.
    std::string dump = app->ReadFile("/srv/pgsql/data/pgsql-32bit.sql").value_or("");
    EXPECT_NE(dump.find("CREATE TABLE public.upgrade_probe"), std::string::npos) << dump.substr(0, 2000);
    // A tab-separated row in pg_dump's COPY data shows that table contents were dumped, not only
    // the schema.
    EXPECT_NE(dump.find("7\tkept across the upgrade"), std::string::npos);
    EXPECT_TRUE(app->Exists("/srv/pgsql/data/pg_upgrade_dump.log"));
    // postmaster.pid remains only while the server is running, so its absence means the script's
    // "stop" took effect.
    EXPECT_FALSE(app->Exists("/srv/pgsql/data/postmaster.pid")) << "the server was left running";
    std::string log = Messages(*app);
    EXPECT_EQ(log.find("dump"), std::string::npos) << log;
    // Stops a server left running so it does not outlive the test.
    if (app->Exists("/srv/pgsql/data/postmaster.pid")) sh("/usr/velm/etc.defaults/rc.sysv/pgsql.sh stop");
}

// Services for the reset: package "p1" with the tag twice, package "p2" with the
// tag in its runtime file among other members, non-package "n" with the tag,
// and package "p3" without it.
std::vector<appliance::FileSpec> ResetServices() {
    // Only p1 and p2 are package services with the tag. p2's tag sits only in its runtime file
    // under /run/velmservice/service, whose other members, including "state", must survive the
    // reset.
    return {
        Service("n", R"(,"custom":["orvo-upgrade"])"),
        Service("p1", R"(,"is_package":"yes","custom":["orvo-upgrade","user","orvo-upgrade"])"),
        Service("p2", R"(,"is_package":"yes")"),
        {"/run/velmservice/service/p2.cfg", R"({"custom":["a","orvo-upgrade","b"],"state":"x"})", 0644},
        Service("p3", R"(,"is_package":"yes","custom":["user"])"),
    };
}

// Returns "(none)" when the service has no runtime file, which the tests read as "not touched".
std::string RuntimeOf(Appliance &app, const std::string &name) {
    return app.ReadFile("/run/velmservice/service/" + name + ".cfg").value_or("(none)");
}

TEST(ResetServiceReason, RemovesTheTagFromPackageServicesOnly7135) {
    // The value as written after "buildnumber=", and the text the check compares.
    struct Case {
        const char *value;
        const char *build;
        bool resets;
    } cases[] = {
        {"\"7135\"", "7135", true},  {"  7135 ", "7135", true},      {"\"07135\"", "07135", false},
        {"\"7135 \"", "7135 ", false}, {"\"71350\"", "71350", false}, {"\"\"", "", false},
        {nullptr, nullptr, false},  // no VERSION file: the build number cannot be read
    };
    // The check compares text after the surrounding quotes or spaces are stripped. So "07135",
    // "7135 " and "71350" do not reset, while an unquoted 7135 with spaces around it does.
    for (const Case &c : cases) {
        appliance::Config config;
        if (c.value)
            config.version = std::string("majorversion=\"6\"\nbuildnumber=") + c.value + "\n";
        else
            config.version = std::nullopt;
        config.files = ResetServices();
        auto app = Appliance::Create(config);
        ASSERT_TRUE(app) << Appliance::CreateError();
        auto r = app->RunInside([] { return UPDTResetServiceReasonForInstalledBuild(), 0; });
        const char *build = c.build ? c.build : "(unreadable)";
        ASSERT_TRUE(r.completed) << build;
        std::string log = Messages(*app);
        // The tag with its quotes, so only a whole array element matches.
        const std::string tagless = R"("orvo-upgrade")";
        if (c.resets) {
            EXPECT_NE(log.find("Start reset reason for v.7135 "), std::string::npos) << log;
            // Both copies of the tag are removed from p1, while "user" stays.
            EXPECT_EQ(RuntimeOf(*app, "p1").find(tagless), std::string::npos) << RuntimeOf(*app, "p1");
            EXPECT_NE(RuntimeOf(*app, "p1").find(R"("user")"), std::string::npos) << RuntimeOf(*app, "p1");
            EXPECT_EQ(RuntimeOf(*app, "p2").find(tagless), std::string::npos) << RuntimeOf(*app, "p2");
            EXPECT_NE(RuntimeOf(*app, "p2").find(R"("state")"), std::string::npos) << RuntimeOf(*app, "p2");
        } else if (!c.build) {
            // Only the read failure is reported, not a build that needs no reset.
            EXPECT_NE(log.find("Failed to get build number [0x"), std::string::npos) << log;
            EXPECT_EQ(log.find("No need to reset reason"), std::string::npos) << log;
            // A failed read writes no runtime file.
            EXPECT_EQ(RuntimeOf(*app, "p1"), "(none)");
        } else {
            EXPECT_NE(log.find(std::string("No need to reset reason for v.") + c.build + " "), std::string::npos) << log;
            EXPECT_EQ(RuntimeOf(*app, "p1"), "(none)");
            // p2's runtime file is untouched byte for byte.
            EXPECT_EQ(RuntimeOf(*app, "p2"), R"({"custom":["a","orvo-upgrade","b"],"state":"x"})");
        }
        // The non-package service and the package without the tag never get a runtime file in any
        // case.
        EXPECT_EQ(RuntimeOf(*app, "n"), "(none)") << build;
        EXPECT_EQ(RuntimeOf(*app, "p3"), "(none)") << build;
    }
}

TEST(ResetServiceReason, AServiceThatCannotBeResetDoesNotStopTheOthers) {
    // "w1" and "w2" carry the tag but their runtime file cannot be replaced (a
    // directory is in the way). Whatever the listing order, one of them comes
    // before another service, so both failures and the successful resets show
    // that the walk goes on.
    appliance::Config config;
    config.version = Version("7135");
    config.files = ResetServices();
    // Each w service's runtime path is a directory holding "keep", so its runtime file cannot be
    // written.
    for (const char *name : {"w1", "w2"}) {
        config.files.push_back(Service(name, R"(,"is_package":"yes","custom":["orvo-upgrade"])"));
        config.files.push_back({std::string("/run/velmservice/service/") + name + ".cfg/keep", "", 0644});
    }
    auto app = Appliance::Create(config);
    ASSERT_TRUE(app) << Appliance::CreateError();
    // Passes the build directly, without reading VERSION.
    auto r = app->RunInside([] { return UPDTResetServiceReason("7135"), 0; });
    ASSERT_TRUE(r.completed);
    std::string log = Messages(*app);
    // Each failure names the service and error code; for w1 the message also carries the failing
    // setter's source location.
    EXPECT_NE(log.find("Failed to reset w1 [0x2800 service_cfg_root_object_set_by_path.c:"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to reset w2 [0x2800 "), std::string::npos) << log;
    EXPECT_EQ(RuntimeOf(*app, "p1").find(R"("orvo-upgrade")"), std::string::npos) << RuntimeOf(*app, "p1");
    EXPECT_EQ(RuntimeOf(*app, "p2").find(R"("orvo-upgrade")"), std::string::npos) << RuntimeOf(*app, "p2");
    // The w paths stay directories, and n and p3 gain no file.
    EXPECT_EQ(app->ListDir("/run/velmservice/service").value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"p1.cfg", "p2.cfg", "w1.cfg", "w2.cfg"}));
}

}  // namespace
