#include "platform/proc/shellquote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs a command line through the shell and returns what it printed.
std::string RunShell(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return "<popen failed>";
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST(ShellQuote, EveryVariablePartReachesTheProgramAsOneWord) {
    const char *names[] = {"plain", "with blank", "quote'inside", "$(touch /tmp/x)", "a;b|c&d", "`id`", "*", "", "back\\slash", "new\nline"};
    for (const char *name : names) {
        char command[512];
        ShellFormat(command, sizeof command, "/usr/bin/printf '%%s|' %s", name);
        EXPECT_EQ(RunShell(command), std::string(name) + "|") << "name: " << name;
    }
}

TEST(ShellFormat, FormatsNumbersAndCutsLikeSnprintf) {
    char buf[64];
    EXPECT_EQ(ShellFormat(buf, sizeof buf, "/bin/rm -f %s/%s [%d] %lld %%", "/tmp/bootmnt", "zImage", -3, 1234567890123LL),
              static_cast<int>(strlen("/bin/rm -f '/tmp/bootmnt'/'zImage' [-3] 1234567890123 %")));
    EXPECT_STREQ(buf, "/bin/rm -f '/tmp/bootmnt'/'zImage' [-3] 1234567890123 %");

    char small[8];
    int full = ShellFormat(small, sizeof small, "/bin/sync %s", "x");
    EXPECT_EQ(full, 13);
    EXPECT_STREQ(small, "/bin/sy");
}

}  // namespace
