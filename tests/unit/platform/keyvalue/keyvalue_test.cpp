/*
 * Checks the key-value helpers: blank and quote trimming, tokenising, key matching, reading a
 * value from a "key=value" file, rewriting one key, and small file utilities such as touch,
 * regular-file tests and an append-only log. Before each call, MarkErrorState puts a marker code
 * in the error record, so a test can tell whether the call recorded an error or left the record
 * alone. The KeyValueFile fixture gives each test a fresh temporary directory and a file path in
 * it. Listing the directory afterwards shows whether a rewrite left temporary files behind. Tests
 * that change process limits, signal handling or descriptors run inside RunInChild, so the test
 * process keeps its own settings.
 */
#include "platform/keyvalue/keyvalue.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "support/test_support.h"

namespace {

using namespace std::string_literals;

// A code the library never records itself, used as the "no error recorded" expectation.
constexpr uint32_t kUntouched = 0xFFFF;

// Marks the error state so that a test can see whether a call recorded one.
void MarkErrorState() { VLIBCErrorRecord(kUntouched, "marker", 0); }

// The result is the trimmed length, written in place when the destination is null and into the
// destination otherwise.
TEST(StrTrimSpace, TrimsBlanksThenOnePairOfQuotes) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"  abc  ", "abc"},
        {" \" a b \" ", " a b "},   // blanks inside the quotes stay
        {"\"", "\""},               // a lone quote stays
        {"\"\"", ""},               // two quotes are the empty value
        {"\"\"\"", "\""},
        {"\t\r\n ", ""},
        {"\vx\f", "\vx\f"},         // vertical tab and form feed are not blanks
        {"\"a", "\"a"},
        {"a\"b\"", "a\"b\""},       // the quotes must enclose the whole value
        {"\"a\"b\"", "a\"b"},       // no escapes: an inner quote stays
        {"", ""},
    };
    for (const auto &c : cases) {
        std::string inPlace = c.in;
        EXPECT_EQ(VLIBCStrTrimSpace(inPlace.data(), nullptr), static_cast<int>(strlen(c.out))) << "in: " << c.in;
        EXPECT_STREQ(inPlace.c_str(), c.out) << "in: " << c.in;

        std::string src = c.in;
        char dst[32];
        // Filling with 'X' makes EXPECT_STREQ show that the terminator was really written.
        memset(dst, 'X', sizeof dst);
        EXPECT_EQ(VLIBCStrTrimSpace(src.data(), dst), static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(dst, c.out);
        EXPECT_EQ(src, c.in) << "a separate destination leaves the source alone";
    }
}

TEST(StrTrimSpace, RefusesNullSourceAndADestinationInsideTheSource) {
    char text[] = "  abc";
    MarkErrorState();
    EXPECT_EQ(VLIBCStrTrimSpace(nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETERS);
    // A destination that starts inside the source is refused, up to and including the terminator
    // at text + 5. The text is then left unchanged.
    EXPECT_EQ(VLIBCStrTrimSpace(text, text + 1), -1);
    EXPECT_EQ(VLIBCStrTrimSpace(text, text + 5), -1);
    EXPECT_STREQ(text, "  abc");
    // A destination equal to the source is allowed and trims in place: "  abc" becomes "abc" with
    // result 3.
    EXPECT_EQ(VLIBCStrTrimSpace(text, text), 3);
    EXPECT_STREQ(text, "abc");
}

TEST(StrSep, SkipsEmptyTokens) {
    char text[] = ",,a,,b=c,";
    char *cursor = text;
    std::vector<std::string> tokens;
    // Unlike strsep, empty fields between adjacent commas are skipped, so ",,a,,b=c," yields only
    // "a" and "b=c".
    while (char *token = VLIBCStrSep(&cursor, ","))
        tokens.emplace_back(token);
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b=c"}));
    // Once the text is used up, further calls keep returning nullptr.
    EXPECT_EQ(VLIBCStrSep(&cursor, ","), nullptr);

    char only[] = ",,,";
    cursor = only;
    EXPECT_EQ(VLIBCStrSep(&cursor, ","), nullptr);
    EXPECT_EQ(VLIBCStrSep(nullptr, ","), nullptr);
    cursor = only;
    // A null separator set yields no token.
    EXPECT_EQ(VLIBCStrSep(&cursor, nullptr), nullptr);
}

TEST(FileLineKeyMatch, ComparesTheTrimmedKeyBeforeTheFirstEquals) {
    struct Case {
        const char *line;
        const char *key;
        int match;
    } cases[] = {
        {"a=1", "a", 1},
        {"  a \t=1", "a", 1},
        {"\"a\"=1", "a", 1},
        {"a=b=c", "a", 1},
        {"A=1", "a", 0},       // case-sensitive
        {"ab=1", "a", 0},
        {"#a=1", "#a", 0},     // comment
        {";a=1", ";a", 0},     // comment
        {" #a=1", "#a", 1},    // not a comment after a leading blank
        {"a", "a", 0},         // no '=': no key
        {"=a", "a", 0},        // the key is empty, not the text behind '='
        {"=1", "", 1},
    };
    for (const auto &c : cases) {
        std::string line = c.line;
        // The line is copied because the match writes into it.
        EXPECT_EQ(VLIBCFileLineKeyMatch(line.data(), c.key), c.match) << "line: " << c.line << " key: " << c.key;
    }
    char line[] = " key = value";
    VLIBCFileLineKeyMatch(line, "key");
    // The cut stays in the buffer, so a caller needing the whole line must keep a copy.
    EXPECT_STREQ(line, " key ") << "the line is cut at its first '='";

    MarkErrorState();
    // A null line counts as no match and records a parameter error.
    EXPECT_EQ(VLIBCFileLineKeyMatch(nullptr, "a"), 0);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETERS);
}

class KeyValueFile : public ::testing::Test {
protected:
    TempDir dir;
    // dir is declared before file, so it is constructed first and can be used in file's
    // initialiser.
    std::string file = dir / "conf";
};

TEST_F(KeyValueFile, ReadsValuesAsTheSyntaxSays) {
    const std::string twenty(20, 'v');
    struct Case {
        const char *name;
        std::string content;
        const char *key;
        int size;  // -1: NULL buffer with size 0
        // The result is the value's length plus its terminator. For example, "6" gives 2 and " a b
        // " gives 6.
        int result;
        const char *value;  // nullptr: buffer left as it was
        uint32_t code;      // kUntouched: no error recorded
    } cases[] = {
        {"quoted number", "majorversion=\"6\"\n", "majorversion", 16, 2, "6", kUntouched},
        {"blanks in quotes", "k= \" a b \" \n", "k", 16, 6, " a b ", kUntouched},
        {"empty value part", "k=\n", "k", 16, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
        {"two quotes", "k=\"\"\n", "k", 16, 1, "", kUntouched},
        {"blanks only", "k=  \n", "k", 16, 1, "", kUntouched},
        {"too small", "k=" + twenty + "\n", "k", 16, -1, nullptr, VLIBC_ERR_BUFFER_TOO_SMALL},
        {"exact fit", "k=" + twenty + "\n", "k", 21, 21, twenty.c_str(), kUntouched},
        {"length query", "k=" + twenty + "\n", "k", -1, 21, nullptr, kUntouched},
        {"comment", "#k=1\n", "#k", 16, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
        {"hash after a blank", " #k=1\n", "#k", 16, 2, "1", kUntouched},
        {"first of duplicates", "a=1\na=2\n", "a", 16, 2, "1", kUntouched},
        {"first match decides", "a=\na=2\n", "a", 16, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
        {"no final newline", "x=0\nk=last", "k", 16, 5, "last", kUntouched},
        {"equals in value", "k=a=b\n", "k", 16, 4, "a=b", kUntouched},
        {"quote inside value", "k=a\"b\n", "k", 16, 4, "a\"b", kUntouched},
        {"crlf line", "k=v\r\n", "k", 16, 2, "v", kUntouched},
        {"blanks around key", "  k \t= v\n", "k", 16, 2, "v", kUntouched},
        {"absent key", "a=1\n", "k", 16, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
        {"empty file", "", "k", 16, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
        {"binary lines", "\x01\xff\0k=1\n\x7f\0=\n"s + "k=2\n", "k", 16, 2, "2", kUntouched},
        {"zero byte ends value", "k=ab\0cd\n"s, "k", 16, 3, "ab", kUntouched},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(file, c.content);
        char buf[32];
        // Filling with '#' lets an untouched buffer be recognised after a failed or length-only
        // call.
        memset(buf, '#', sizeof buf);
        MarkErrorState();
        // A negative size in the table stands for a null buffer of size 0.
        int result = c.size < 0 ? VLIBCFileGetKeyValue(file.c_str(), c.key, nullptr, 0, 0)
                                : VLIBCFileGetKeyValue(file.c_str(), c.key, buf, c.size, 0);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(VLIBCErrorCode(), c.code);
        if (c.value)
            EXPECT_STREQ(buf, c.value);
        else
            EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#'));
    }
}

TEST_F(KeyValueFile, ReadFailuresHaveDefinedResults) {
    char buf[16];
    struct Case {
        const char *name;
        std::string path;
        const char *key;
        char *buffer;
        int size;
        int flags;
        uint32_t code;
    } cases[] = {
        {"missing file", dir / "missing", "k", buf, 16, 0, VLIBC_ERR_OPEN_FAILED},
        {"directory", dir.path(), "k", buf, 16, 0, VLIBC_ERR_OPEN_FAILED},
        {"negative flags", file, "k", buf, 16, -1, VLIBC_ERR_BAD_PARAMETERS},
        {"null key", file, nullptr, buf, 16, 0, VLIBC_ERR_BAD_PARAMETERS},
        {"null buffer with a size", file, "k", nullptr, 16, 0, VLIBC_ERR_BAD_PARAMETERS},
    };
    WriteFile(file, "k=1\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MarkErrorState();
        EXPECT_EQ(VLIBCFileGetKeyValue(c.path.c_str(), c.key, c.buffer, c.size, c.flags), -1);
        EXPECT_EQ(VLIBCErrorCode(), c.code);
    }
    MarkErrorState();
    EXPECT_EQ(VLIBCFileGetKeyValue(nullptr, "k", buf, 16, 0), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(KeyValueFile, LinesOfMegabytesAreReadWhole) {
    const std::string big(3 << 20, 'x');
    // The value line is preceded by a 3 MiB junk line and followed by a last line without a
    // newline, so both whole-line reading and the final line are covered.
    WriteFile(file, "junk=" + big + "\nk=" + big + "\nafter=1");
    EXPECT_EQ(VLIBCFileGetKeyValue(file.c_str(), "k", nullptr, 0, 0), static_cast<int>(big.size()) + 1);
    std::vector<char> buf(big.size() + 1);
    EXPECT_EQ(VLIBCFileGetKeyValue(file.c_str(), "k", buf.data(), static_cast<int>(buf.size()), 0),
              static_cast<int>(buf.size()));
    EXPECT_EQ(std::string(buf.data()), big);
    char small[8];
    // "after=1" behind the huge lines still reads as "1", with result 2.
    EXPECT_EQ(VLIBCFileGetKeyValue(file.c_str(), "after", small, sizeof small, 0), 2);
}

TEST_F(KeyValueFile, FlagBitZeroLetsALaterValueOverride) {
    WriteFile(file, "k=1\nk=\nk=3\nk=\n");
    char buf[8];
    // With bit 0 set, each later non-empty value replaces the earlier one, and empty lines do not
    // clear it. "1" then "3" gives "3".
    EXPECT_EQ(VLIBCFileGetKeyValue(file.c_str(), "k", buf, sizeof buf, 1), 2);
    EXPECT_STREQ(buf, "3");
}

TEST_F(KeyValueFile, RewritesReplaceTheFirstLineAndDropDuplicates) {
    struct Case {
        const char *name;
        std::string before;  // "<missing>": no file
        const char *key;
        const char *value;
        const char *format;
        std::string after;
    } cases[] = {
        {"duplicates", "a=1\na=2\n", "a", "3", nullptr, "a=3\n"},
        {"others kept in place", "b=0\na=1\nc=2\na=2\n", "a", "3", nullptr, "b=0\na=3\nc=2\n"},
        {"key text kept", "  a =  1\n", "a", "3", nullptr, "  a =3\n"},
        {"quoted key text kept", "\"a\"\t=1\n", "a", "3", nullptr, "\"a\"\t=3\n"},
        {"appended after a missing newline", "x=1", "y", "2", nullptr, "x=1\ny=2\n"},
        {"appended to an empty file", "", "y", "2", nullptr, "y=2\n"},
        {"missing file created", "<missing>", "y", "2", nullptr, "y=2\n"},
        {"quoting format", "extramsg=\"old\"\n", "extramsg", "new text", "%s=\"%s\"\n", "extramsg=\"new text\"\n"},
        {"comments kept", "#a=1\n;a=2\na=1\n", "a", "3", nullptr, "#a=1\n;a=2\na=3\n"},
        {"last line replaced", "x=1\na=1", "a", "3", nullptr, "x=1\na=3\n"},
        {"crlf lines kept", "a=1\r\nb=2\r\n", "a", "3", nullptr, "a=3\nb=2\r\n"},
        {"binary lines kept", "\xff\0=z\n\x01\n"s, "a", "3", nullptr, "\xff\0=z\n\x01\na=3\n"s},
        {"empty value written", "a=1\n", "a", "", nullptr, "a=\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file so that the "<missing>" case starts with no file and every other case
        // starts from exactly its "before" text.
        std::filesystem::remove(file);
        if (c.before != "<missing>") WriteFile(file, c.before);
        EXPECT_EQ(VLIBCFileSetKeyValue(file.c_str(), c.key, c.value, c.format), 1);
        EXPECT_EQ(ReadFile(file), c.after);
        // The directory must hold only the target afterwards, so no temporary file remains.
        EXPECT_EQ(dir.Names(), std::set<std::string>{"conf"});
    }
}

TEST_F(KeyValueFile, RewriteKeepsOwnerGroupAndMode) {
    WriteFile(file, "a=1\n");
    ASSERT_EQ(chown(file.c_str(), 1234, 2345), 0);
    // 02640 includes the set-group-ID bit, so the check covers special mode bits as well as owner
    // and group.
    ASSERT_EQ(chmod(file.c_str(), 02640), 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(file.c_str(), "a", "2", nullptr), 1);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
    EXPECT_EQ(st.st_mode & 07777, 02640u);
    EXPECT_EQ(ReadFile(file), "a=2\n");
}

TEST_F(KeyValueFile, RefusedRewritesLeaveNoTemporaryFile) {
    MarkErrorState();
    // A directory as the target is refused as an open failure, and nothing is created beside it.
    EXPECT_EQ(VLIBCFileSetKeyValue(dir.path().c_str(), "a", "1", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_OPEN_FAILED);
    EXPECT_TRUE(dir.Names().empty());

    const char *nulls[][3] = {{nullptr, "a", "1"}, {"x", nullptr, "1"}, {"x", "a", nullptr}};
    for (const auto &args : nulls) {
        MarkErrorState();
        EXPECT_EQ(VLIBCFileSetKeyValue(args[0], args[1], args[2], nullptr), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETERS);
    }

    // A target whose temporary name cannot be formed is refused rather than
    // written somewhere else.
    std::string longName = dir / std::string(250, 'n');
    std::string longPath = longName;
    while (longPath.size() < 4092) longPath += "/" + std::string(200, 'n');
    MarkErrorState();
    EXPECT_EQ(VLIBCFileSetKeyValue(longPath.c_str(), "a", "1", nullptr), -1);
    EXPECT_TRUE(dir.Names().empty());
}

// A link in the target's place is neither read, written through nor replaced:
// the write fails and whatever the link names stays as it was.
TEST_F(KeyValueFile, LinkAtTheTargetIsNeverFollowed) {
    struct Case {
        const char *name;
        bool targetExists;
    } cases[] = {{"link to a file", true}, {"dangling link", false}};
    for (const Case &c : cases) {
        TempDir here;
        // The link takes the fixture file's name "conf" inside a separate directory, so the
        // contents of that directory can be checked exactly.
        const std::string victim = here / "victim", link = here / "conf";
        if (c.targetExists) WriteFile(victim, "a=1\n");
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
        MarkErrorState();
        EXPECT_EQ(VLIBCFileSetKeyValue(link.c_str(), "a", "2", nullptr), -1) << c.name;
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_OPEN_FAILED) << c.name;
        struct stat st;
        ASSERT_EQ(lstat(link.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
        if (c.targetExists) {
            EXPECT_EQ(ReadFile(victim), "a=1\n") << c.name;
            // The link target keeps its content, and no new file appears next to it.
            EXPECT_EQ(here.Names(), (std::set<std::string>{"conf", "victim"})) << c.name;
        } else {
            EXPECT_EQ(here.Names(), std::set<std::string>{"conf"}) << c.name;
        }
    }
}

// A rewrite that fails half way (here: the temporary file hits the file-size
// limit) leaves the target as it was and removes the temporary file.
TEST_F(KeyValueFile, FailedRewriteLeavesTargetUntouched) {
    const std::string before = "a=1\n" + std::string(8000, 'p') + "\n";
    WriteFile(file, before);
    int status = RunInChild([&] {
        // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with an error instead of killing
        // the child.
        signal(SIGXFSZ, SIG_IGN);
        // 4096 bytes is less than the roughly 8000-byte content, so copying it into the temporary
        // file must fail part way.
        struct rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        MarkErrorState();
        if (VLIBCFileSetKeyValue(file.c_str(), "a", "2", nullptr) != -1) return 3;
        return VLIBCErrorCode() == VLIBC_ERR_WRITE_FAILED ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_EQ(dir.Names(), std::set<std::string>{"conf"});
}

// Only a missing target is created afresh: a target that exists but cannot be
// opened (here: no descriptor left) keeps its content.
TEST_F(KeyValueFile, UnopenableTargetIsNotRecreated) {
    WriteFile(file, "a=1\nb=2\n");
    int status = RunInChild([&] {
        // Together with closing descriptors 3 to 1023, only standard input, output and error stay
        // open, so any open fails for lack of a descriptor.
        struct rlimit limit = {3, 3};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        MarkErrorState();
        if (VLIBCFileSetKeyValue(file.c_str(), "a", "2", nullptr) != -1) return 3;
        return VLIBCErrorCode() == VLIBC_ERR_OPEN_FAILED ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
    // The file still holds both lines, so the failed open did not lead to a fresh empty file.
    EXPECT_EQ(ReadFile(file), "a=1\nb=2\n");
}

TEST_F(KeyValueFile, CheckComparesIgnoringCase) {
    WriteFile(file, "a=Yes\nb=no\nlong=" + std::string(600, 'y') + "\n");
    struct Case {
        std::string path;
        const char *key;
        const char *expected;
        int result;
    } cases[] = {
        {file, "a", "yes", 1},
        {file, "a", "YES", 1},
        {file, "b", "yes", 0},
        {file, "absent", "yes", 7},  // the caller's result for an absent key
        {file, "long", "y", 0},      // a value too long for the 512-byte buffer
        {dir / "missing", "a", "yes", 0},
    };
    int status = RunInChild(
        [&] {
            int failures = 0;
            for (const auto &c : cases)
                if (VLIBCFileCheckKeyValue(c.path.c_str(), c.key, c.expected, 7) != c.result) ++failures;
            // A null expected value returns 0.
            if (VLIBCFileCheckKeyValue(file.c_str(), "a", nullptr, 7) != 0) ++failures;
            return failures;
        },
        true);
    EXPECT_EQ(status, 0);
}

TEST_F(KeyValueFile, IsRegularFollowsLinks) {
    WriteFile(file, "");
    ASSERT_EQ(symlink(file.c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_TRUE(VLIBCFileIsRegular(file.c_str()));
    EXPECT_TRUE(VLIBCFileIsRegular((dir / "link").c_str()));
    // A dangling link is not regular, because the missing target cannot be examined.
    EXPECT_FALSE(VLIBCFileIsRegular((dir / "dangling").c_str()));
    EXPECT_FALSE(VLIBCFileIsRegular((dir / "fifo").c_str()));
    EXPECT_FALSE(VLIBCFileIsRegular(dir.path().c_str()));
    EXPECT_FALSE(VLIBCFileIsRegular(nullptr));
}

TEST_F(KeyValueFile, TouchCreatesOnlyWhatIsMissing) {
    WriteFile(file, "content");
    // Sets the mtime far in the past, so any touch of the existing file would show in st_mtime.
    struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    int status = RunInChild(
        [&] {
            int failures = 0;
            // Each failure sets its own bit, so the exit status shows which calls failed. The six
            // bits fit in an 8-bit status.
            if (VLIBCFileTouch(file.c_str()) != 0) failures |= 1;
            if (VLIBCFileTouch((dir / "new").c_str()) != 0) failures |= 2;
            // A directory cannot be touched and gives -1.
            if (VLIBCFileTouch(dir.path().c_str()) != -1) failures |= 4;
            if (VLIBCFileTouch((dir / "fifo").c_str()) != -1) failures |= 8;  // fails at once, no reader needed
            // A missing parent directory is not created, so the touch fails.
            if (VLIBCFileTouch((dir / "no/such/dir").c_str()) != -1) failures |= 16;
            MarkErrorState();
            if (VLIBCFileTouch(nullptr) != -1 || VLIBCErrorCode() != VLIBC_ERR_BAD_PARAMETERS) failures |= 32;
            return failures;
        },
        true);
    EXPECT_EQ(status, 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000) << "an existing file is not touched";
    EXPECT_EQ(ReadFile(file), "content");
    EXPECT_EQ(ReadFile(dir / "new"), "");
}

TEST_F(KeyValueFile, ErrorLogSetAppendsLines) {
    EXPECT_EQ(VLIBCErrorLogSet(file.c_str(), "one"), 0);
    // The text is written as-is, not used as a format, so "%s" reaches the file literally.
    EXPECT_EQ(VLIBCErrorLogSet(file.c_str(), "two %s"), 0);
    EXPECT_EQ(ReadFile(file), "one\ntwo %s\n");

    MarkErrorState();
    EXPECT_EQ(VLIBCErrorLogSet(dir.path().c_str(), "x"), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_OPEN_FAILED);
    MarkErrorState();
    EXPECT_EQ(VLIBCErrorLogSet(file.c_str(), nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETERS);
    // A line that never reaches the file (the device is full when it is flushed) is a failure.
    MarkErrorState();
    // Writing to /dev/full fails with ENOSPC, and the failure must surface as a write error.
    EXPECT_EQ(VLIBCErrorLogSet("/dev/full", "lost"), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_WRITE_FAILED);
}

}  // namespace
