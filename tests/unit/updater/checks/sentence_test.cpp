/*
 * Tests UPDTFormatSentence, which puts a name into the first plain %s of a sentence, turns %% into
 * %, and copies every other conversion through as literal text. Its return is the length of the
 * whole result even when the buffer cut it.
 */
#include "updater/checks/sentence.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/core/format.h"

namespace {

TEST(FormatSentence, OnlyTheFirstTextConversionIsFilled) {
    struct Case {
        const char *sentence, *expected;
    } cases[] = {
        {"Please upgrade to %s first.", "Please upgrade to ORVO 4.3 first."},
        {"100%% sure: %s", "100% sure: ORVO 4.3"},
        {"no conversion", "no conversion"},
        {"", ""},
        {"%s and %s", "ORVO 4.3 and %s"},
        {"%n%s%n", "%nORVO 4.3%n"},
        {"%d %x %5s %s", "%d %x %5s ORVO 4.3"},
        {"trailing %", "trailing %"},
        {"<b>%s</b>", "<b>ORVO 4.3</b>"},
    };
    for (const Case &c : cases) {
        char buf[128];
        size_t n = UPDTFormatSentence(buf, sizeof buf, c.sentence, "ORVO 4.3");
        EXPECT_STREQ(buf, c.expected) << c.sentence;
        EXPECT_EQ(n, strlen(c.expected)) << c.sentence;
    }
}

TEST(FormatSentence, MatchesPrintfForValidSentencesAndCutsLikeIt) {
    const char *sentence = "Your %s is too old (100%%).";
    char mine[16], theirs[16];
    size_t n = UPDTFormatSentence(mine, sizeof mine, sentence, "ORVO 5.0");
    // The full sentence is 32 characters, so the 16-byte buffers keep 15 of them; both functions
    // must report 32.
    int m = BoundedFormat(theirs, sizeof theirs, "Your %s is too old (100%%).", "ORVO 5.0");
    EXPECT_STREQ(mine, theirs);
    EXPECT_EQ(n, static_cast<size_t>(m));

    std::string huge(5000, 'x');
    huge += "%s";
    char big[4096];
    // 5000 'x' plus the one-character name is 5001 characters; the 4096-byte buffer holds 4095 of
    // them and the terminator, yet the uncut length is returned.
    EXPECT_EQ(UPDTFormatSentence(big, sizeof big, huge.c_str(), "y"), 5001u);
    EXPECT_EQ(strlen(big), 4095u);
}

}  // namespace
