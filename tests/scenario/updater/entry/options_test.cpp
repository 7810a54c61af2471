// The command line of the real updater: help text and refused options.
#include <syslog.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace {

// Every test installs the updater at this path in SetUp and runs it from the same path.
constexpr const char kUpdater[] = "/upd@te/updater";

class OptionsTest : public ApplianceTest {
protected:
    // Runs before each test, each RefusedOptionTest case included, so every run finds the updater
    // installed; if Start fails the test stops before installing it.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(app->InstallUpdater(kUpdater));
    }
};

TEST_F(OptionsTest, HelpPrintsBannerAndUsageByteForByteAndExitsZero) {
    // Each option after "-h" would be refused on its own ("-z" and "PRE" both give 255 among the
    // refused cases), so exit code 0 proves that help won.
    appliance::RunResult r = app->RunUpdater({"-h", "-z", "-k", "PRE"}, kUpdater);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "Appliance updater, 2016 release for x86-64 network storage.\n"
              "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
              " -g: for group update\n"
              " -v: specify an avaible volume for upgrade task.\n"
              " -x: decompress hda1.tgz to VelmUpgrade.tar, default to mv hda1.tgz to VelmUpgrade.tar.gz\n"
              " -d: specify an upd@ter path and check version of system on disk.\n"
              " -a: check the recover patch is available or not.\n"
              " -k: execute pre/post hook\n"
              " -f: update factory partition.\n"
              " -b: update bios.\n");
    // "-h" acts at once: the options after it are never looked at.
    EXPECT_EQ(r.err, "");
    // A refused option leaves the record "A:-21:" in this file; help leaves no status file at all.
    EXPECT_FALSE(app->Exists("/tmp/update.progress"));
}

struct RefusedCase {
    const char *name;
    std::vector<std::string> args;
    // Matched as a substring, so the "updater.c:<line> " prefix and its line number need not be
    // known.
    const char *message;  // expected syslog text after the "updater.c:<line> " prefix
};

// Lets googletest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class RefusedOptionTest : public OptionsTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedOptionTest, ExitsWithStatusRecordAndSyslogLine) {
    const RefusedCase &c = GetParam();
    appliance::RunResult r = app->RunUpdater(c.args, kUpdater);
    EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
    // Every refusal leaves the same record, whatever the option or its message.
    EXPECT_EQ(StatusFile(), "A:-21:      ");
    bool found = false;
    for (const appliance::SyslogLine &l : app->Syslog()) {
        // Each updater line that holds the text must be at LOG_ERR, and at least one such line is
        // required.
        if (l.message.rfind("updater.c:", 0) == 0 && l.message.find(c.message) != std::string::npos) {
            EXPECT_EQ(l.priority, LOG_ERR) << l.raw;
            found = true;
        }
    }
    EXPECT_TRUE(found) << "syslog:\n" << SyslogDump();
}

// A missing option argument, even for "-k", gives the generic "[?]" message rather than the "-k"
// one; in "-x -g -z -h" the "-z" is refused before "-h" is reached.
INSTANTIATE_TEST_SUITE_P(Options, RefusedOptionTest,
                         ::testing::Values(RefusedCase{"UpperCaseHookKind", {"-k", "PRE"},
                                                       "updater: invalid option for -k [pre/post]"},
                                           RefusedCase{"EmptyHookKind", {"-k", ""}, "updater: invalid option for -k [pre/post]"},
                                           RefusedCase{"HookKindWithBlank", {"-k", "post "},
                                                       "updater: invalid option for -k [pre/post]"},
                                           RefusedCase{"UnknownOption", {"-z"}, "updater: invalid option [?]"},
                                           RefusedCase{"UnknownAfterValid", {"-x", "-g", "-z", "-h"},
                                                       "updater: invalid option [?]"},
                                           RefusedCase{"MissingArgument", {"-v"}, "updater: invalid option [?]"},
                                           RefusedCase{"MissingHookKind", {"-k"}, "updater: invalid option [?]"},
                                           RefusedCase{"MissingBiosDir", {"-b"}, "updater: invalid option [?]"},
                                           RefusedCase{"MissingLanguage", {"-s", "-l"}, "updater: invalid option [?]"}),
                         [](const ::testing::TestParamInfo<RefusedCase> &info) { return info.param.name; });

}  // namespace
