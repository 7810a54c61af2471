#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/hw/hw.h"
#include "support/test_support.h"

namespace {

// The model defaults file lives at a fixed path; each case runs in a child
// that is chrooted into a temporary directory holding its own copy.
int AskInRoot(const TempDir &root, const char *key) {
    return RunInChild([&] {
        if (chroot(root.path().c_str()) != 0 || chdir("/") != 0) return 2;
        return VELMConfIsYes(key) ? 1 : 0;
    });
}

TEST(ConfIsYes, ReadsYesInAnyCaseFromTheModelDefaults) {
    struct Case {
        const char *content;  // nullptr: no file
        const char *key;
        int answer;
    } cases[] = {
        {"support_emmc_boot=yes\n", "support_emmc_boot", 1},
        {"support_emmc_boot=YeS\n", "support_emmc_boot", 1},
        {"support_emmc_boot=\"yes\"\n", "support_emmc_boot", 1},
        {"support_emmc_boot = yes \n", "support_emmc_boot", 1},
        {"support_emmc_boot=yess\n", "support_emmc_boot", 0},  // does not fit the 5-byte buffer
        {"support_emmc_boot=no\n", "support_emmc_boot", 0},
        {"support_emmc_boot=\n", "support_emmc_boot", 0},
        {"other=yes\n", "support_emmc_boot", 0},
        {nullptr, "support_emmc_boot", 0},
        {"support_emmc_boot=yes\n", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content ? c.content : "<no file>");
        TempDir root;
        ASSERT_EQ(mkdir((root / "etc.defaults").c_str(), 0755), 0);
        if (c.content) WriteFile(root / "etc.defaults/velminfo.conf", c.content);
        EXPECT_EQ(AskInRoot(root, c.key), c.answer);
    }
}

}  // namespace
