#include "updater/shell/shell.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShellResult, StatusIsTheExitStatusOrMinusOne) {
    struct Case {
        int raw;
        int status;
    } cases[] = {
        {0, 0},
        {1 << 8, 1},     // exit 1
        {42 << 8, 42},   // exit 42
        {9, -1},         // ended by SIGKILL
        {-1, -1},        // no shell, or a refused line
    };
    for (const Case &c : cases) {
        UPDT_SHELL_RESULT r{c.raw};
        EXPECT_EQ(r.status(), c.status) << c.raw;
        EXPECT_EQ(r.ok(), c.raw == 0) << c.raw;
    }
}

TEST(ShellRun, AnOverLongLineIsRefusedNeverCut) {
    // Cut after "/bin/true", this line would run; refused, it must not.
    char command[16];
    UPDT_SHELL_RESULT r = UPDTShellRunFormat(command, "/bin/true %s", "a-word-that-does-not-fit");
    EXPECT_EQ(r.raw, -1);
    EXPECT_EQ(r.status(), -1);
    EXPECT_STREQ(command, "");
    EXPECT_FALSE(UPDTShellFormat(command, "/bin/true %s", "a-word-that-does-not-fit"));

    EXPECT_TRUE(UPDTShellFormat(command, "/bin/true %s", "a"));
    EXPECT_STREQ(command, "/bin/true 'a'");
    EXPECT_EQ(UPDTShellRun(nullptr).raw, -1);
}

}  // namespace
