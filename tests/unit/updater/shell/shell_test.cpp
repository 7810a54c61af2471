#include "updater/shell/shell.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Each way a command line can end, read through the one exit-status type; the
// status word is what the C library's system() reports for the same line.
TEST(ShellRun, ResultOfEachWayACommandEnds) {
    struct Case {
        const char *command;
        bool ran;
        int status;
        int word;
    } cases[] = {
        {"exit 0", true, 0, 0},
        {"exit 1", true, 1, 1 << 8},
        {"exit 42", true, 42, 42 << 8},
        {"kill -KILL $$", true, -1, SIGKILL},   // ended by a signal
        {"kill -INT $$; exit 5", true, -1, SIGINT},  // the caller ignores SIGINT meanwhile, the command does not
        {"/nonexistent/program", true, 127, 127 << 8},
    };
    for (const Case &c : cases) {
        UPDT_SHELL_RESULT r = UPDTShellRun(c.command);
        EXPECT_EQ(r.ran(), c.ran) << c.command;
        EXPECT_EQ(r.status(), c.status) << c.command;
        EXPECT_EQ(r.ok(), c.status == 0) << c.command;
        EXPECT_EQ(r.statusWord(), c.word) << c.command;
    }
}

// A parent that ignores SIGCHLD makes the kernel reap every child; the runner
// still learns how its command ended, and the parent's setting stays.
TEST(ShellRun, IgnoredChildSignalChangesNoResult) {
    struct sigaction original {}, ignore {}, after {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &original), 0);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, nullptr), 0);
    int good = UPDTShellRun("/bin/true").status();
    int bad = UPDTShellRun("/bin/false").status();
    sigaction(SIGCHLD, nullptr, &after);
    sigaction(SIGCHLD, &original, nullptr);
    EXPECT_EQ(good, 0);
    EXPECT_EQ(bad, 1);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
}

// As with the C library's system(), an interrupt or quit sent to the caller while the
// command runs does not end the caller, and its own actions are back afterwards.
TEST(ShellRun, CallerIgnoresInterruptAndQuitWhileTheCommandRuns) {
    struct sigaction before {}, after {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &before), 0);
    UPDT_SHELL_RESULT r = UPDTShellRun("kill -INT $PPID; kill -QUIT $PPID; exit 4");
    ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
    EXPECT_EQ(r.status(), 4);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(ShellRun, AnOverLongLineIsRefusedNeverCut) {
    // Cut after "/bin/true", this line would run; refused, it must not.
    char command[16];
    UPDT_SHELL_RESULT r = UPDTShellRunFormat(command, "/bin/true %s", "a-word-that-does-not-fit");
    EXPECT_FALSE(r.ran());
    EXPECT_EQ(r.statusWord(), -1);
    EXPECT_EQ(r.status(), -1);
    EXPECT_STREQ(command, "");
    EXPECT_FALSE(UPDTShellFormat(command, "/bin/true %s", "a-word-that-does-not-fit"));

    EXPECT_TRUE(UPDTShellFormat(command, "/bin/true %s", "a"));
    EXPECT_STREQ(command, "/bin/true 'a'");
    EXPECT_FALSE(UPDTShellRun(nullptr).ran());
    EXPECT_EQ(UPDTShellRun(nullptr).statusWord(), -1);
}

}  // namespace
