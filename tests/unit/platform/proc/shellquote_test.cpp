/*
 * Checks ShellFormat, a snprintf-like formatter that wraps each %s argument in single quotes but
 * passes numbers, %c, %x, floats and %% through as printf would, returns the full length even when
 * the output is cut, and rejects %p by returning -1 with an emptied buffer.
 */
#include "platform/proc/shellquote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(ShellFormat, FormatsNumbersAndCutsLikeSnprintf) {
    char buf[64];
    EXPECT_EQ(ShellFormat(buf, sizeof buf, "/bin/rm -f %s/%s [%d] %lld %%", "/tmp/bootmnt", "zImage", -3, 1234567890123LL),
              static_cast<int>(strlen("/bin/rm -f '/tmp/bootmnt'/'zImage' [-3] 1234567890123 %")));
    EXPECT_STREQ(buf, "/bin/rm -f '/tmp/bootmnt'/'zImage' [-3] 1234567890123 %");

    char small[8];
    int full = ShellFormat(small, sizeof small, "/bin/sync %s", "x");
    // The whole text "/bin/sync 'x'" is 13 characters, which is what comes back; the 8-byte buffer
    // keeps only the first 7 and the terminator.
    EXPECT_EQ(full, 13);
    EXPECT_STREQ(small, "/bin/sy");
}

TEST(ShellFormat, RefusesConversionsACommandLineHasNoUseFor) {
    char buf[64] = "untouched";
    int value = 0;
    EXPECT_EQ(ShellFormat(buf, sizeof buf, "/bin/echo %s %p", "x", static_cast<void *>(&value)), -1);
    EXPECT_STREQ(buf, "");
    const char *expected = "/bin/echo a7  1.50 ff";
    EXPECT_EQ(ShellFormat(buf, sizeof buf, "/bin/echo %c%u %5.2f %x", 'a', 7u, 1.5, 255u), static_cast<int>(strlen(expected)));
    EXPECT_STREQ(buf, expected);
}

}  // namespace
