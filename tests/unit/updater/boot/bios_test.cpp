#include "updater/boot/bios.h"

#include <gtest/gtest.h>

namespace {

// The device's answer and the model decide the threshold and whether RC power follows.
TEST(BiosRule, AnswerAndModelDecideThresholdAndRcPower) {
    struct Case {
        int answer;
        const char *hwVersion;
        long threshold;
        bool rcPower;
    } cases[] = {
        {2, "VS100\n", 2656, false},
        {2, "KT5806+", 3761, false},
        {2, "KT5806+ rev b\n", 3761, false},
        {2, "KT5806\n", 2656, false},   // the plus sign belongs to the model name
        {2, "kt5806+", 2656, false},    // the prefix is compared as written
        {2, " KT5806+", 2656, false},   // and from the first byte
        {2, "", 2656, false},
        {2, nullptr, 2656, false},
        {0, "VS100\n", 3761, true},
        {3, "KT5806+", 3761, true},
        {-1, "VS100\n", 3761, true},    // a failing query is an answer other than 2
        {-2, "KT5806\n", 3761, true},
    };
    for (const Case &c : cases) {
        UPDT_BIOS_RULE rule = UPDTBiosRuleFor(c.answer, c.hwVersion);
        const char *shown = c.hwVersion ? c.hwVersion : "(null)";
        EXPECT_EQ(rule.threshold, c.threshold) << c.answer << " " << shown;
        EXPECT_EQ(rule.rcPower, c.rcPower) << c.answer << " " << shown;
    }
}

}  // namespace
