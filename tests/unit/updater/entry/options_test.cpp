/*
 * Tests UPDTOptionsParse, which reads a command line against start-up settings and returns an
 * invocation holding the options, the settings and the mode. The Parse helper builds those
 * start-up settings afresh each call (language "enu", volume "/volume1", eMMC boot as asked) and
 * reports whether the mode is anything but Run.
 */
#include "updater/entry/options.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/format.h"
#include "updater/entry/settings.h"

namespace {

// Parses one command line from the start-up defaults into options and settings;
// returns whether the program would end.
bool Parse(std::vector<std::string> words, UPDT_OPTIONS &options, UPDT_SETTINGS &settings, bool emmcBoot = false) {
    // Value-initialised, so flags such as gGroupUpdate start false on every call.
    UPDT_SETTINGS startUp{};
    startUp.gEmmcBoot = emmcBoot;
    CopyInto(startUp.gLanguage, "enu");
    CopyInto(startUp.gVolume, "/volume1");

    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    // words is a by-value copy, so these writable pointers stay valid for the whole parse.
    for (std::string &w : words) argv.push_back(w.data());
    // argv[argc] must be a null pointer, as getopt expects.
    argv.push_back(nullptr);
    // Each test parses several lines in one process; without resetting, a later parse would resume
    // the earlier scan.
    optind = 0;  // full re-initialisation of the parser
    UPDT_INVOCATION invocation = UPDTOptionsParse(static_cast<int>(words.size()), argv.data(), startUp);
    options = invocation.options;
    settings = invocation.settings;
    return invocation.mode != UPDT_MODE::Run;
}

// Volume arguments are cut to 31 characters, language to 7 and the self path to 1023. An empty -l
// keeps "enu", -p takes the self path from argv[0], and -r and -d also set the volume.
TEST(OptionsParse, SettingsTakeTheirArgumentsCutToTheirBuffers) {
    const std::string v40(40, 'v'), l10 = "abcdefghij", p2000 = "/" + std::string(1999, 'p');
    struct Case {
        std::vector<std::string> words;
        bool emmc;
        std::string volume, language, selfPath;
    } cases[] = {
        {{"updater"}, false, "/volume1", "enu", ""},
        {{"updater", "-v", v40}, false, v40.substr(0, 31), "enu", ""},
        {{"updater", "-v", "/volume2"}, false, "/volume2", "enu", ""},
        {{"updater", "-l", ""}, false, "/volume1", "enu", ""},
        {{"updater", "-l", l10}, false, "/volume1", "abcdefg", ""},
        {{"updater", "-l", "cht"}, false, "/volume1", "cht", ""},
        {{p2000, "-p"}, false, "/volume1", "enu", p2000.substr(0, 1023)},
        {{"updater", "-r", v40}, false, v40.substr(0, 31), "enu", ""},
        {{"updater", "-d", v40}, false, v40.substr(0, 31), "enu", ""},
        // Group update on eMMC models points the volume at /tmp; the later option wins.
        {{"updater", "-g", "-v", "/volume3"}, true, "/volume3", "enu", ""},
        {{"updater", "-v", "/volume3", "-g"}, true, "/tmp", "enu", ""},
        {{"updater", "-v", "/volume3", "-g"}, false, "/volume3", "enu", ""},
    };
    for (Case &c : cases) {
        std::string line;
        // Each word is cut to 20 characters so failure messages stay short even with the
        // 2000-character path.
        for (const std::string &w : c.words) line += w.substr(0, 20) + " ";
        UPDT_OPTIONS options;
        UPDT_SETTINGS s;
        EXPECT_FALSE(Parse(c.words, options, s, c.emmc)) << line;
        EXPECT_EQ(s.gVolume, c.volume) << line;
        EXPECT_EQ(s.gLanguage, c.language) << line;
        EXPECT_EQ(s.gSelfPath, c.selfPath) << line;
    }
}

TEST(OptionsParse, FlagsOfOneInvocation) {
    UPDT_OPTIONS o;
    UPDT_SETTINGS s;
    // /volume2 is the argument of -r, not a separate word.
    ASSERT_FALSE(Parse({"updater", "-x", "-s", "-g", "-r", "/volume2"}, o, s));
    EXPECT_TRUE(o.extractImage && o.alternateFinish && o.smallUpdate);
    EXPECT_TRUE(s.gGroupUpdate);
    EXPECT_FALSE(o.diskCheck || o.recoverCheck || o.preCheck || o.preHooks || o.postHooks);

    ASSERT_FALSE(Parse({"updater", "-a", "/" + std::string(40, 'r')}, o, s));
    EXPECT_TRUE(o.recoverCheck);
    // The recovery root is cut to 31 characters: "/" and 30 of the 40 'r'.
    EXPECT_EQ(std::string(o.recoveryRoot), "/" + std::string(30, 'r'));

    // "-k" values are compared exactly; both kinds may be given.
    ASSERT_FALSE(Parse({"updater", "-k", "pre", "-k", "post", "-p", "-d", "/x"}, o, s));
    EXPECT_TRUE(o.preHooks && o.postHooks && o.preCheck && o.diskCheck);
    // The settings come from fresh start-up defaults, so the earlier -g no longer counts.
    EXPECT_FALSE(s.gGroupUpdate);
}

}  // namespace
