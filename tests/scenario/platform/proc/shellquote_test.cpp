// Shell quoting checked with a real shell inside the appliance: should the
// quoting ever break, a name like "$(touch /tmp/x)" runs there, never on the host.
#include "platform/proc/shellquote.h"

#include <cstdio>
#include <string>

#include "fixture.h"

namespace {

TEST_F(ApplianceTest, ShellQuoteEveryVariablePartReachesTheProgramAsOneWord) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const char *names[] = {"plain", "with blank", "quote'inside", "$(touch /tmp/x)", "a;b|c&d", "`id`", "*", "", "back\\slash", "new\nline"};
    for (const char *name : names) {
        appliance::InsideResult r = app->RunInside([name] {
            char command[512];
            ShellFormat(command, sizeof command, "/usr/bin/printf '%%s|' %s", name);
            FILE *p = popen(command, "r");
            if (!p) return 1;
            char buf[256];
            for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) fwrite(buf, 1, n, stdout);
            pclose(p);
            fflush(stdout);
            return 0;
        });
        ASSERT_TRUE(r.completed) << r.err;
        EXPECT_EQ(r.out, std::string(name) + "|") << "name: " << name;
    }
}

}  // namespace
