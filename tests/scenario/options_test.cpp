// The command line of the real updater: help text and refused options.
// Disabled until the entry point parses options (the current one only prints a line).
#include <syslog.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace {

// The same path is given to InstallUpdater and to RunUpdater, so every run starts the copy that
// SetUp installed.
constexpr const char kUpdater[] = "/upd@te/updater";

// SetUp starts the appliance with the fixture's default config, then installs the updater. Both
// steps are asserted, so a failure in either ends the test before its body runs.
class OptionsTest : public ApplianceTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(app->InstallUpdater(kUpdater));
    }
};

// Help must exit 0 and print the usage and the bios line. It must also end before any status file
// is created.
TEST_F(OptionsTest, DISABLED_HelpPrintsUsageAndExitsZero) {
    appliance::RunResult r = app->RunUpdater({"-h"}, kUpdater);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" -b: update bios.\n"), std::string::npos) << r.out;
    EXPECT_FALSE(app->Exists("/tmp/update.progress"));
}

struct RefusedCase {
    const char *name;
    std::vector<std::string> args;
    // This is matched as a substring, so the source line number inside the prefix does not matter.
    const char *message;  // expected syslog text after the "updater.c:<line> " prefix
};

// Only the case name is printed, so failure output shows the case label rather than the argument
// vector.
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class RefusedOptionTest : public OptionsTest, public ::testing::WithParamInterface<RefusedCase> {};

// Each refused command line must exit with 255 and leave exactly this status text. At least one
// syslog line must start with "updater.c:" and contain the case's message, and every such line
// must have LOG_ERR priority.
TEST_P(RefusedOptionTest, DISABLED_ExitsWithStatusRecordAndSyslogLine) {
    const RefusedCase &c = GetParam();
    appliance::RunResult r = app->RunUpdater(c.args, kUpdater);
    EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
    EXPECT_EQ(StatusFile(), "A:-21:      ");
    bool found = false;
    for (const appliance::SyslogLine &l : app->Syslog()) {
        if (l.message.rfind("updater.c:", 0) == 0 && l.message.find(c.message) != std::string::npos) {
            EXPECT_EQ(l.priority, LOG_ERR) << l.raw;
            found = true;
        }
    }
    EXPECT_TRUE(found) << "syslog:\n" << SyslogDump();
}

// The name generator uses each case's name, so names must stay unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Options, RefusedOptionTest,
                         ::testing::Values(RefusedCase{"UpperCaseHookKind", {"-k", "PRE"},
                                                       "updater: invalid option for -k [pre/post]"},
                                           RefusedCase{"UnknownOption", {"-z"}, "updater: invalid option [?]"},
                                           RefusedCase{"MissingArgument", {"-v"}, "updater: invalid option [?]"}),
                         [](const ::testing::TestParamInfo<RefusedCase> &info) { return info.param.name; });

}  // namespace
