/*
 * Checks the status record codec. Formatting writes "<letter>:<number>:" and six blanks, lowering
 * numbers above 100 to 100. Parsing reads one record from the start of a text and refuses torn or
 * unknown ones. The last test feeds every formatted record back through the parser, so the two
 * must agree for each phase, percent and negated exit code.
 */
#include "contract/status_record.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "contract/exitcodes.h"
#include "contract/phase.h"

namespace {

TEST(StatusRecordFormat, CharNumberAndSixBlanksWithNumbersAbove100Lowered) {
    struct Case {
        char status;
        int number;
        const char *expected;
    } cases[] = {
        {'A', 10, "A:10:      "},
        {'P', 0, "P:0:      "},
        {'C', 100, "C:100:      "},
        {'P', 250, "P:100:      "},
        {'P', 101, "P:100:      "},
        {'A', -21, "A:-21:      "},
        {'C', -26, "C:-26:      "},
        {'R', INT_MIN, "R:-2147483648:      "},
    };
    for (const Case &c : cases) {
        char buf[UPDT_STATUS_RECORD_SIZE];
        // Filling the buffer with 'x' first makes EXPECT_STREQ fail unless the formatter writes
        // its own terminator.
        memset(buf, 'x', sizeof buf);
        int n = UPDTStatusRecordFormat(buf, sizeof buf, c.status, c.number);
        EXPECT_STREQ(buf, c.expected) << c.status << "," << c.number;
        // The returned count excludes the terminator. The INT_MIN row is 20 characters, so
        // UPDT_STATUS_RECORD_SIZE must hold at least 21.
        EXPECT_EQ(n, static_cast<int>(strlen(c.expected)));
    }
}

TEST(StatusRecordParse, ReadsTheRecordAtTheStartAndRefusesTornOrForeignText) {
    struct Case {
        const char *text;
        bool ok;
        char status;
        int number;
    } cases[] = {
        {"P:60:      ", true, 'P', 60},
        {"C:-26:      ", true, 'C', -26},
        {"R:0:        ", true, 'R', 0},             // a shorter record over a longer one
        {"R:0:      00:      ", true, 'R', 0},      // what follows the record is not read
        {"S:0:      ", true, 'S', 0},
        {"", false, 0, 0},
        {"P:6", false, 0, 0},                      // cut while it was written
        {"P:-:      ", false, 0, 0},
        {"X:10:      ", false, 0, 0},              // no phase
        {"P::      ", false, 0, 0},
        {"P;10:      ", false, 0, 0},
        {"P:1234567890:      ", false, 0, 0},      // more digits than any record holds
    };
    for (const Case &c : cases) {
        UPDT_STATUS_RECORD r;
        // The fields of r are compared only for accepted texts, since refused rows carry no
        // expected values.
        EXPECT_EQ(UPDTStatusRecordParse(c.text, &r), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(r.status, c.status) << c.text;
            EXPECT_EQ(r.number, c.number) << c.text;
        }
    }
}

// Every record the program writes reads back as written: each phase with each percent
// and with each negated exit code of the table.
TEST(StatusRecordCodec, EveryRecordTheProgramWritesReadsBack) {
    const UPDT_PHASE phases[] = {UPDT_PHASE::Analysis, UPDT_PHASE::Flash, UPDT_PHASE::PostAction, UPDT_PHASE::Done,
                                 UPDT_PHASE::DoneAlt};
    for (UPDT_PHASE phase : phases) {
        const char letter = UPDTPhaseLetter(phase);
        std::vector<int> numbers;
        for (int percent = 0; percent <= 100; ++percent) numbers.push_back(percent);
        // Exit codes enter negated. Only numbers above 100 are lowered, so these pass through
        // Format unchanged and must read back exactly.
        for (const UPDT_EXIT_MEANING &row : kUpdtExitMeanings) numbers.push_back(-row.code);
        for (int number : numbers) {
            char buf[UPDT_STATUS_RECORD_SIZE];
            UPDTStatusRecordFormat(buf, sizeof buf, letter, number);
            UPDT_STATUS_RECORD r;
            // ASSERT ends the test at the first record that fails to parse, so r is never compared
            // after a failed parse.
            ASSERT_TRUE(UPDTStatusRecordParse(buf, &r)) << buf;
            EXPECT_EQ(r.status, letter) << buf;
            EXPECT_EQ(r.number, number) << buf;
        }
    }
}

}  // namespace
