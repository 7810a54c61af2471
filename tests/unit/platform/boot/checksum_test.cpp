/*
 * Tests the boot checksum verifier in layers. VELMChecksumSample turns a key (file size plus
 * requested offset) into a sample position of up to four bytes and their byte sum. The
 * checksum_list parsers handle list lines, pieces, numbers and tool output. VerifyDirectory walks
 * a directory's checksum.velm line by line through a ToolStage. The fixture's ToolStage builds
 * tool lines itself: its run callback records each path and leaves a line in toolLine, and its
 * compare callback checks that line, so compare must follow run. A last test covers how
 * VELMBootInitPatch marks the patch table's rows.
 */
#include "platform/boot/checksum.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/boot/checksum_list.h"
#include "support/test_support.h"
#include "contract/boot_patch_table.h"

namespace {

// ---- sampling ----

struct SampleCase {
    const char *what;
    std::string content;
    // The key passed in is the file size plus the requested position, so 10 on the six-byte file
    // asks for position 4.
    long positionKey;
    // The expected return is 0 or a VELM_CKSUM_ERR_ value. The outputs are compared only on
    // success.
    int code;
    long position;  // expected on success
    long value;
};

// Four 0xff bytes must sum to 4 × 255 = 1020, so bytes are added as unsigned values.
TEST(ChecksumSample, ReadPositionRuleAndValues) {
    // Per the rows, positions 2 and 3 on six bytes both sample bytes 2..5, position 4 falls back
    // to 0, and a file shorter than four bytes is summed from 0. A key below the size gives
    // ERR_POSITION, and one far past the end gives ERR_READ.
    const std::vector<SampleCase> cases = {
        {"2 bytes read both from 0", "xy", 2, 0, 0, 'x' + 'y'},
        {"2 bytes, position 1 also reads from 0", "xy", 3, 0, 0, 'x' + 'y'},
        {"6 bytes, position 4 reads bytes 0..3", "abcdef", 10, 0, 0, 'a' + 'b' + 'c' + 'd'},
        {"6 bytes, position 0 reads at 0", "abcdef", 6, 0, 0, 'a' + 'b' + 'c' + 'd'},
        {"6 bytes, position 2 fits and reads at 2", "abcdef", 8, 0, 2, 'c' + 'd' + 'e' + 'f'},
        {"6 bytes, position 3 reads the last four", "abcdef", 9, 0, 2, 'c' + 'd' + 'e' + 'f'},
        {"bytes count unsigned", "\xff\xff\xff\xff", 4, 0, 0, 1020},
        {"empty file whatever the key", "", 12345, 0, 0, 2767},
        {"empty file, key 0", "", 0, 0, 0, 2767},
        {"key below size", "abcdef", 5, VELM_CKSUM_ERR_POSITION, 0, 0},
        {"key beyond the file", "abcdef", 1000, VELM_CKSUM_ERR_READ, 0, 0},
    };
    TempDir dir;
    for (const SampleCase &c : cases) {
        std::string path = dir / "f";
        WriteFile(path, c.content);
        long position = c.positionKey, value = -1, size = -1;
        // Each call overwrites position with the position it sampled. An empty file gives the same
        // value for key 12345 and for key 0.
        int rc = VELMChecksumSample(path.c_str(), &position, &value, &size);
        EXPECT_EQ(rc, c.code) << c.what;
        if (rc == 0 && c.code == 0) {
            EXPECT_EQ(position, c.position) << c.what;
            EXPECT_EQ(value, c.value) << c.what;
            EXPECT_EQ(size, static_cast<long>(c.content.size())) << c.what;
        }
    }
}

TEST(ChecksumSample, KeyAtTheEndOfTheRangeGivesACodeNotACrash) {
    TempDir dir;
    WriteFile(dir / "f", "abcdef");
    // The largest key must end in ERR_READ or ERR_SEEK rather than in a crash.
    long position = LONG_MAX, value = 0, size = 0;
    int rc = VELMChecksumSample((dir / "f").c_str(), &position, &value, &size);
    EXPECT_TRUE(rc == VELM_CKSUM_ERR_READ || rc == VELM_CKSUM_ERR_SEEK) << std::hex << rc;
}

TEST(ChecksumSample, SpecialFilesAreNeverOpened) {
    TempDir dir;
    // Opening a fifo for reading blocks while it has no writer, so the test returning at all shows
    // the fifo is not read.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("target123", (dir / "link").c_str()), 0);  // dangling: never followed
    struct Case {
        std::string path;
        long key;
        int code;
        // For the link, key 13 minus size 9 (the length of "target123") asks for position 4, and
        // the expected value equals that position.
        long position, value, size;
    } cases[] = {
        {dir / "fifo", 0, 0, 51, 1824, 0},
        {"/dev/null", 999, 0, 130, 1814, 0},
        {dir / "link", 9 + 4, 0, 4, 4, 9},
        {dir / "link", 5, VELM_CKSUM_ERR_POSITION, 0, 0, 0},
        {dir / "missing", 10, VELM_CKSUM_ERR_STAT, 0, 0, 0},
        {dir.path(), 1 << 20, VELM_CKSUM_ERR_OPEN, 0, 0, 0},
    };
    for (const Case &c : cases) {
        long position = c.key, value = -1, size = -1;
        int rc = VELMChecksumSample(c.path.c_str(), &position, &value, &size);
        EXPECT_EQ(rc, c.code) << c.path;
        if (c.code == 0 && rc == 0) {
            EXPECT_EQ(position, c.position) << c.path;
            EXPECT_EQ(value, c.value) << c.path;
            EXPECT_EQ(size, c.size) << c.path;
        }
    }
}

TEST(ChecksumSample, RandomPositionIsReadBackIdentically) {
    TempDir dir;
    std::string content = "The quick brown fox jumps over the lazy dog";
    for (size_t length : {1u, 2u, 3u, 4u, 5u, 7u, 43u}) {
        WriteFile(dir / "f", content.substr(0, length));
        for (int round = 0; round < 20; ++round) {
            // With VELM_CHECKSUM_RANDOM_POSITION as the key, the call chooses a position. Passing
            // size plus that position back as the key must give the same position and value, as a
            // list line written from the first call is checked by the second.
            long position = VELM_CHECKSUM_RANDOM_POSITION, value = 0, size = 0;
            ASSERT_EQ(VELMChecksumSample((dir / "f").c_str(), &position, &value, &size), 0);
            long again = size + position, value2 = 0, size2 = 0;
            ASSERT_EQ(VELMChecksumSample((dir / "f").c_str(), &again, &value2, &size2), 0) << length;
            EXPECT_EQ(again, position) << length;
            EXPECT_EQ(value2, value) << length;
        }
    }
}

// ---- list syntax ----

TEST(ChecksumList, FieldsAreCutAtTheirWidths) {
    checksum_list::FileLine line;
    std::string longName = std::string(255, 'n') + "77";
    ASSERT_TRUE(checksum_list::ParseFileLine("  \t1 2 " + longName + " 3 4 5\n", &line));
    // The name is cut after 255 characters; its rest "77" becomes field 4, "3" field 5, "4 5" is ignored.
    EXPECT_EQ(std::string(line.name), longName.substr(0, 255));
    EXPECT_STREQ(line.positionKey, "77");
    EXPECT_EQ(line.valueNumber, 3);
    EXPECT_TRUE(checksum_list::ParseFileLine("1234567890123456 2 9 3\n", &line));  // field 1 cut: "6" is field 2
    // The checksum field is therefore fifteen characters wide: a sixteen-digit first field leaves
    // "6" as the size and "2" as the name.
    EXPECT_STREQ(line.size, "6");
    EXPECT_STREQ(line.name, "2");
    // Four fields, a value with a non-digit, or a signed key each refuse the line.
    EXPECT_FALSE(checksum_list::ParseFileLine("1 2 name 3\n", &line));
    EXPECT_FALSE(checksum_list::ParseFileLine("1 2 name 3 x5\n", &line));
    EXPECT_FALSE(checksum_list::ParseFileLine("1 2 name -3 5\n", &line));
}

TEST(ChecksumList, PiecesAreAtMost511Characters) {
    // A piece runs through the first newline or ends at 511 characters. 510 x plus a newline fits
    // as 511, while 511 x leaves the newline for the next piece.
    EXPECT_EQ(checksum_list::NextPieceLength("ab\ncd"), 3u);
    EXPECT_EQ(checksum_list::NextPieceLength("abcd"), 4u);
    EXPECT_EQ(checksum_list::NextPieceLength(std::string(600, 'x') + "\n"), 511u);
    EXPECT_EQ(checksum_list::NextPieceLength(std::string(510, 'x') + "\n"), 511u);
    EXPECT_EQ(checksum_list::NextPieceLength(std::string(511, 'x') + "\n"), 511u);
}

TEST(ChecksumList, NumbersAreDigitsThatFit) {
    long n = 0;
    // ParseNumber takes the whole text as decimal digits up to LONG_MAX. One past LONG_MAX, a
    // sign, a blank or a trailing letter each refuse.
    EXPECT_TRUE(checksum_list::ParseNumber("9223372036854775807", &n));
    EXPECT_EQ(n, LONG_MAX);
    for (const char *bad : {"9223372036854775808", "99999999999999999999999", "", "-1", "+1", "1a", " 1"})
        EXPECT_FALSE(checksum_list::ParseNumber(bad, &n)) << bad;
    // A trailer's last number: its digits count, whatever follows them.
    EXPECT_TRUE(checksum_list::ParseLeadingNumber("567\r", &n));
    EXPECT_EQ(n, 567);
    EXPECT_TRUE(checksum_list::ParseLeadingNumber("12abc", &n));
    EXPECT_EQ(n, 12);
    // ParseLeadingNumber still needs at least one leading digit, no sign, and a value that fits.
    for (const char *bad : {"abc", "", "-1", "99999999999999999999x"})
        EXPECT_FALSE(checksum_list::ParseLeadingNumber(bad, &n)) << bad;
}

TEST(ChecksumList, ToolLineComparesFirstTwoFieldsAsText) {
    struct {
        const char *tool;
        int code;
    } cases[] = {
        {"12345 100 /x/zImage\n", 0},
        {" \t12345\t100\n", 0},
        {"12345 0100 zImage\n", VELM_CKSUM_ERR_MISMATCH},
        {"12346 100 zImage\n", VELM_CKSUM_ERR_MISMATCH},
        {"12345\n", VELM_CKSUM_ERR_MISMATCH},
        {"", VELM_CKSUM_ERR_MISMATCH},
    };
    // The tool line's first two blank-separated fields must equal the list's checksum and size as
    // text, so "0100" differs from "100". A third field such as the path is ignored, and a missing
    // size is a mismatch.
    for (const auto &c : cases) EXPECT_EQ(checksum_list::CompareToolLine(c.tool, "12345", "100"), c.code) << c.tool;
}

TEST(ChecksumList, RandomTextNeverCrashesAndOnlyChecksParsedLines) {
    // Random bytes drawn from the characters that matter to the syntax.
    const char alphabet[] = {'0', '1', '9', ' ', '\t', '\n', '#', 'V', 'x', '\0', '/', '.', '\xff'};
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        std::string text(random() % 1400, ' ');
        for (char &c : text) c = alphabet[random() % sizeof alphabet];
        int checked = 0;
        int rc = checksum_list::WalkText(text, [&](const checksum_list::FileLine &line) {
            ++checked;
            // Every checked line has its five fields within their widths and digits-only numbers.
            EXPECT_LE(strlen(line.name), 255u);
            EXPECT_GE(line.sizeNumber, 0);
            return 0;
        });
        // Random text may only be accepted or refused as a mismatch. Acceptance needs at least one
        // checked line, since an empty list is refused.
        EXPECT_TRUE(rc == 0 || rc == VELM_CKSUM_ERR_MISMATCH) << rc;
        if (rc == 0) {
            EXPECT_GT(checked, 0);
        }
    }
}

// ---- whole lists on a temporary directory, with a stand-in tool stage ----

// The stand-in tool prints "<sum of all bytes + 7> <size>" for ordinary files; other kinds
// get the verifier's own "0 0" and "0 <link size>" lines.
std::string FakeChecksum(const std::string &content) {
    // The sum starts at 7, so an empty file's checksum is "7", which the empty-file test relies
    // on.
    long sum = 7;
    for (unsigned char c : content) sum += c;
    return std::to_string(sum);
}

class ChecksumListTest : public ::testing::Test {
protected:
    TempDir dir;
    // The run callback writes toolLine and the compare callback of the same line reads it.
    // toolRuns keeps every path the run callback received, in order.
    std::string toolLine;
    std::vector<std::string> toolRuns;

    void SetUp() override {
        // The directory gets ordinary files (one empty, one named with shell characters), a fifo,
        // a symlink to a and a subdirectory, so list lines can name each kind.
        WriteFile(dir / "a", "hello world\n");
        WriteFile(dir / "b", "xy");
        WriteFile(dir / "empty", "");
        WriteFile(dir / "$(touch${IFS}pwned);`id`'q'|&", "shell");
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
        ASSERT_EQ(symlink("a", (dir / "link").c_str()), 0);
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
        WriteFile(dir / "sub/c", "in a subdirectory");
    }

    checksum_list::ToolStage Tool() {
        // Fifos and devices get "0 0", symlinks "0 <link text size>", and ordinary files their
        // FakeChecksum, size and path. These match the list lines the tests give those kinds.
        return {[this](const char *path, const struct stat &st) {
                    toolRuns.push_back(path);
                    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
                        toolLine = "0 0\n";
                    else if (S_ISLNK(st.st_mode))
                        toolLine = "0 " + std::to_string(st.st_size) + "\n";
                    else {
                        std::string content = ReadFile(path);
                        toolLine = FakeChecksum(content) + " " + std::to_string(content.size()) + " " + path + "\n";
                    }
                    return 0;
                },
                [this](const char *checksum, const char *size) {
                    return checksum_list::CompareToolLine(toolLine, checksum, size);
                }};
    }

    // A correct line for an ordinary file with the requested sample position, without newline.
    std::string Line(const std::string &name, long requested = 0) {
        std::string content = ReadFile(dir / name);
        // The returned position is added back to the size, so the written key names the position
        // actually sampled. For a with request 5, the size is 12, the key 17, and the value '
        // '+'w'+'o'+'r' from offsets 5..8.
        long position = static_cast<long>(content.size()) + requested, value = 0, size = 0;
        EXPECT_EQ(VELMChecksumSample((dir / name).c_str(), &position, &value, &size), 0) << name;
        return FakeChecksum(content) + " " + std::to_string(size) + " " + name + " " + std::to_string(size + position) +
               " " + std::to_string(value);
    }

    int Verify(const std::string &list) {
        // Each call overwrites checksum.velm in the fixture's directory, so one fixture serves
        // every case in order.
        WriteFile(dir / "checksum.velm", list);
        return checksum_list::VerifyDirectory(dir.path().c_str(), Tool());
    }
};

TEST_F(ChecksumListTest, ListTexts) {
    const std::string a = Line("a", 5), b = Line("b");
    // Sums for a ("hello world\n", 12 bytes, position 5) and b: size, key and value.
    long aValue = ' ' + 'w' + 'o' + 'r', bValue = 'x' + 'y';
    // The trailer holds three sums over the file lines: sizes 12+2 = 14, keys 17+2 = 19, and the
    // two sample values.
    std::string sums = std::to_string(12 + 2) + " " + std::to_string(17 + 2) + " " + std::to_string(aValue + bValue);
    // dotdot leaves the directory and comes back in by its own base name, so it still names a.
    const std::string dotdot = "../" + dir.path().substr(dir.path().rfind('/') + 1) + "/a";
    // The trailer is optional. When present, its keyword is case-sensitive, its third sum may have
    // text glued after the digits but its second may not, and nothing after it is read.
    struct Case {
        const char *what;
        std::string list;
        // Blank, comment and NUL-holding lines, a size with a leading zero, and a blank inside a
        // name each refuse the list. A value with a leading zero is read as a number.
        int code;
    } cases[] = {
        {"no trailer", a + "\n" + b + "\n", 0},
        {"no final newline", a + "\n" + b, 0},
        {"correct trailer", a + "\n" + b + "\n#Velmcksum " + sums + "\n", 0},
        {"trailer with blanks, extra text and lines after it", a + "\n" + b + "\n# \tVelmcksum\t" + sums + " x\nnot a line\n", 0},
        {"list with CR LF line ends", a + "\r\n" + b + "\r\n# Velmcksum " + sums + "\r\n", 0},
        {"text glued to the third sum", a + "\n" + b + "\n# Velmcksum " + sums + "abc\n", 0},
        {"third sum without digits", a + "\n" + b + "\n#Velmcksum 14 19 abc\n", VELM_CKSUM_ERR_MISMATCH},
        {"text glued to the second sum", a + "\n" + b + "\n#Velmcksum 14 19x " + std::to_string(aValue + bValue) + "\n",
         VELM_CKSUM_ERR_MISMATCH},
        {"CR inside a file line", FakeChecksum("xy") + " 2 b 2\r " + std::to_string(bValue) + "\n", VELM_CKSUM_ERR_MISMATCH},
        {"trailer only", "#Velmcksum 0 0 0\n", VELM_CKSUM_ERR_MISMATCH},
        {"wrong size sum", a + "\n" + b + "\n#Velmcksum 15 19 " + std::to_string(aValue + bValue) + "\n", VELM_CKSUM_ERR_MISMATCH},
        {"wrong key sum", a + "\n" + b + "\n#Velmcksum 14 20 " + std::to_string(aValue + bValue) + "\n", VELM_CKSUM_ERR_MISMATCH},
        {"wrong value sum", a + "\n" + b + "\n#Velmcksum 14 19 " + std::to_string(aValue + bValue + 1) + "\n", VELM_CKSUM_ERR_MISMATCH},
        {"trailer sum beyond 64 bits", a + "\n#Velmcksum 99999999999999999999999 17 1\n", VELM_CKSUM_ERR_MISMATCH},
        {"keyword case", a + "\n#velmcksum 12 17 " + std::to_string(aValue) + "\n", VELM_CKSUM_ERR_MISMATCH},
        {"comment line", "# made by hand\n" + a + "\n", VELM_CKSUM_ERR_MISMATCH},
        {"empty list", "", VELM_CKSUM_ERR_MISMATCH},
        {"blank line between good lines", a + "\n\n" + b + "\n", VELM_CKSUM_ERR_MISMATCH},
        {"line of blanks", a + "\n \t\n" + b + "\n", VELM_CKSUM_ERR_MISMATCH},
        {"leading blanks", "  \t" + a + "\n", 0},
        {"size with a leading zero", FakeChecksum("xy") + " 02 b 2 " + std::to_string(bValue) + "\n", VELM_CKSUM_ERR_MISMATCH},
        {"size differs", FakeChecksum("xy") + " 3 b 3 " + std::to_string(bValue) + "\n", VELM_CKSUM_ERR_MISMATCH},
        {"checksum differs", "1 2 b 2 " + std::to_string(bValue) + "\n", VELM_CKSUM_ERR_MISMATCH},
        {"value differs", FakeChecksum("xy") + " 2 b 2 " + std::to_string(bValue + 1) + "\n", VELM_CKSUM_ERR_MISMATCH},
        {"value with leading zero is a number", FakeChecksum("xy") + " 2 b 2 0" + std::to_string(bValue) + "\n", 0},
        {"key below size", FakeChecksum("hello world\n") + " 12 a 11 0\n", VELM_CKSUM_ERR_POSITION},
        {"key beyond the file", FakeChecksum("hello world\n") + " 12 a 1012 0\n", VELM_CKSUM_ERR_READ},
        {"fifo", "0 0 fifo 51 1824\n", 0},
        {"fifo, wrong value", "0 0 fifo 51 1823\n", VELM_CKSUM_ERR_MISMATCH},
        {"character device named through ..", "0 0 ../../../../../../../../dev/null 130 1814\n", 0},
        {"symlink", "0 1 link 8 7\n", 0},
        {"symlink, value is not the position", "0 1 link 8 6\n", VELM_CKSUM_ERR_MISMATCH},
        {"missing file", "1 1 nothing 1 1\n", VELM_CKSUM_ERR_STAT},
        {"directory", "1 1 sub 5000 1\n", VELM_CKSUM_ERR_OPEN},
        {"file in a subdirectory", Line("sub/c") + "\n", 0},
        {"absolute name stays below the directory", "0 1 /link 8 7\n", 0},
        {"name with ..", FakeChecksum("hello world\n") + " 12 " + dotdot + " 12 " + std::to_string('h' + 'e' + 'l' + 'l') + "\n", 0},
        {"name with shell characters", Line("$(touch${IFS}pwned);`id`'q'|&") + "\n", 0},
        {"name with blank", FakeChecksum("xy") + " 2 b c 2 " + std::to_string(bValue) + "\n", VELM_CKSUM_ERR_MISMATCH},
        {"binary list", std::string("1 2 b\0 2 3\n", 11), VELM_CKSUM_ERR_MISMATCH},
        {"NUL first", std::string("\0\n", 2), VELM_CKSUM_ERR_MISMATCH},
        {"NUL after a good line's fields", a + std::string(" \0 x\n", 5), VELM_CKSUM_ERR_MISMATCH},
        {"size beyond 64 bits", "1 99999999999999999999999 b 2 3\n", VELM_CKSUM_ERR_MISMATCH},
        {"megabyte line", std::string(1 << 20, 'x') + "\n", VELM_CKSUM_ERR_MISMATCH},
        {"line of 600 is two pieces", a + std::string(511 - a.size(), ' ') + b + "\n", 0},
        {"rest of a long good line is a bad line", a + std::string(600, ' ') + "junk\n", VELM_CKSUM_ERR_MISMATCH},
        {"stops at the first failure", "1 1 nothing 1 1\n" + a + "\n", VELM_CKSUM_ERR_STAT},
    };
    // Names resolve below the directory, so "/link" is the link there, and .. works while it names
    // an existing entry. A line longer than 511 characters is checked piece by piece, and the
    // first failing line ends the walk with its code.
    for (const Case &c : cases) EXPECT_EQ(Verify(c.list), c.code) << c.what << std::hex << " list: " << c.list.substr(0, 200);
}

TEST_F(ChecksumListTest, EmptyFileSampleIgnoresTheKey) {
    // The stand-in tool gives an empty file the checksum 7 and the size 0.
    EXPECT_EQ(Verify("7 0 empty 4711 2767\n"), 0);
    // Keys 4711 and 0 both pass, and a value one lower fails, so an empty file's key plays no
    // part.
    EXPECT_EQ(Verify("7 0 empty 0 2767\n"), 0);
    EXPECT_EQ(Verify("7 0 empty 4711 2766\n"), VELM_CKSUM_ERR_MISMATCH);
}

TEST_F(ChecksumListTest, ToolNeverRunsOnSpecialFilesOrAfterAFailure) {
    // The fifo and link lines pass, then the missing file fails, so the correct line for a is
    // never reached and the run callback sees only the first two.
    EXPECT_EQ(Verify("0 0 fifo 51 1824\n0 1 link 8 7\n1 1 nothing 1 1\n" + Line("a") + "\n"), VELM_CKSUM_ERR_STAT);
    EXPECT_EQ(toolRuns, (std::vector<std::string>{dir / "fifo", dir / "link"}));
}

TEST_F(ChecksumListTest, ListFileItselfMustBeAnOrdinaryFile) {
    // A missing directory, a fifo in place of checksum.velm, and a list reached through a symlink
    // each end in ERR_OPEN. The fifo case returns without blocking.
    EXPECT_EQ(checksum_list::VerifyDirectory((dir / "missing").c_str(), Tool()), VELM_CKSUM_ERR_OPEN);
    ASSERT_EQ(mkfifo((dir / "sub/checksum.velm").c_str(), 0600), 0);
    EXPECT_EQ(checksum_list::VerifyDirectory((dir / "sub").c_str(), Tool()), VELM_CKSUM_ERR_OPEN);  // no hang
    WriteFile(dir / "checksum.velm", Line("a") + "\n");
    ASSERT_EQ(mkdir((dir / "linked").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../checksum.velm", (dir / "linked/checksum.velm").c_str()), 0);
    EXPECT_EQ(checksum_list::VerifyDirectory((dir / "linked").c_str(), Tool()), VELM_CKSUM_ERR_OPEN);
    EXPECT_EQ(VELMChecksumVerify(""), VELM_CKSUM_ERR_NO_DIR);
    EXPECT_EQ(VELMChecksumVerify(nullptr), VELM_CKSUM_ERR_NO_DIR);
    std::string longDir = dir.path() + "/" + std::string(250, 'd');
    EXPECT_EQ(checksum_list::VerifyDirectory(longDir.c_str(), Tool()), VELM_CKSUM_ERR_OPEN);
}

TEST_F(ChecksumListTest, PathThatDoesNotFitIsNotCutToAnotherFile) {
    // dir/<name> longer than 255 characters: a cut path could name a different file.
    std::string name(255, 'a');
    std::string cut = (dir.path() + "/" + name).substr(0, 255);
    // The 255-character prefix of dir/name is made a real file holding "xy", so the line would
    // pass against the shortened path. ERR_STAT shows the verifier does not fall back to it.
    WriteFile(cut, "xy");
    EXPECT_EQ(Verify(FakeChecksum("xy") + " 2 " + name + " 2 " + std::to_string('x' + 'y') + "\n"), VELM_CKSUM_ERR_STAT);
}

// ---- the program's patch file table marked by VELMBootInitPatch ----

TEST(BootPatchTable, InitMarksWhatThePatchHolds) {
    // Per the rows: row 1 is zImage, row 2 rd.gz, row 3 vender, row 4 grub_cksum.velm and row 5
    // hda1.tgz. A missing zImage, rd.gz or grub_cksum.velm marks its row 0 and returns -1 at once.
    // An absent vender or later file is only marked 0.
    struct Case {
        const char *what;
        std::vector<std::string> files;
        int result;
        std::vector<int> present;  // after the call; rows after a failure keep their value (9)
    } cases[] = {
        {"all but the optional ones", {"zImage", "rd.gz", "grub_cksum.velm", "vender"}, 0, {1, 1, 1, 1, 0, 0, 0, 0}},
        {"hda1.tgz present, vendor under the partition name only", {"zImage", "rd.gz", "grub_cksum.velm", "vendor", "hda1.tgz"}, 0,
         {1, 1, 0, 1, 1, 0, 0, 0}},
        {"zImage missing stops at once", {"rd.gz", "grub_cksum.velm"}, -1, {0, 9, 9, 9, 9, 9, 9, 9}},
        {"grub list missing", {"zImage", "rd.gz"}, -1, {1, 1, 0, 0, 9, 9, 9, 9}},
        {"ramdisk missing", {"zImage", "grub_cksum.velm", "vender"}, -1, {1, 0, 9, 9, 9, 9, 9, 9}},
        {"every file", {"zImage", "rd.gz", "vender", "grub_cksum.velm", "hda1.tgz", "updater", "VERSION", "checksum.velm"}, 0,
         {1, 1, 1, 1, 1, 1, 1, 1}},
    };
    // The test enters each case's directory for the call and restores the saved directory right
    // after, before any expectation, so a failure never leaves the process inside a removed
    // TempDir.
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    for (const Case &c : cases) {
        TempDir dir;
        for (const std::string &f : c.files) WriteFile(dir / f, "x");
        BOOT_PATCH_ENTRY table[VELM_BOOT_PATCH_ROWS];
        for (int i = 0; i < VELM_BOOT_PATCH_ROWS; ++i) {
            // Each case works on a copy of gBootPatchTable, so the program's own table stays
            // unchanged between cases.
            table[i] = gBootPatchTable[i];
            table[i].present = 9;
        }
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        int rc = VELMBootInitPatch(table, VELM_BOOT_PATCH_ROWS);
        ASSERT_EQ(chdir(saved), 0);
        EXPECT_EQ(rc, c.result) << c.what;
        for (int i = 0; i < VELM_BOOT_PATCH_ROWS; ++i) EXPECT_EQ(table[i].present, c.present[i]) << c.what << " row " << i + 1;
    }
}

}  // namespace
