// updpatch on the host: a patch folder built from a boot folder verifies, a
// list with one byte changed names the failing field, and bad input ends with
// status 2 and leaves nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "updpatch_fixture.h"

namespace {

TEST_F(UpdpatchTest, BuiltPatchCarriesEveryFileWithAListThatVerifies) {
    ProgramResult b = Build(dir / "patch", {"--trailer", "--updater", UPDPATCH_BINARY});
    ASSERT_EQ(b.exitCode, 0) << b.err;
    // The command line's key replaces the file's in place; the others keep their order.
    b = Run({"build", "--boot", dir / "boot", "--version-file", dir / "VERSION.in", "--no-updater", dir / "patch2",
             "buildnumber=4400"});
    ASSERT_EQ(b.exitCode, 0) << b.err;
    EXPECT_NE(ReadFile(dir / "patch2/VERSION").find("\nbuildnumber=\"4400\"\nextractsize="), std::string::npos);
    EXPECT_EQ(Leftovers(), (std::set<std::string>{"patch", "patch2"}));

    std::set<std::string> expected{"VERSION", "zImage", "rd.gz", "grub_cksum.velm", "vender", "hda1.tgz", "updater",
                                   "checksum.velm"};
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir / "patch")) names.insert(e.path().filename());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(ReadFile(dir / "patch/hda1.tgz"), ReadFile(dir / "root.img"));
    EXPECT_EQ(std::filesystem::status(dir / "patch/updater").permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);

    const std::string list = ReadFile(dir / "patch/checksum.velm");
    // VERSION first, the boot files by name, the root image, the program, the trailer.
    std::vector<std::string> order;
    for (size_t at = 0; at < list.size();) {
        size_t nl = list.find('\n', at);
        std::string line = list.substr(at, nl - at);
        at = nl + 1;
        std::istringstream fields(line);
        std::string a, b2, name;
        fields >> a >> b2 >> name;
        order.push_back(a == "#" ? "#" + b2 : name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"VERSION", "grub_cksum.velm", "rd.gz", "vender", "zImage", "hda1.tgz",
                                               "updater", "#Velmcksum"}));
    // The empty file's line carries the fixed sample of an empty file.
    EXPECT_NE(list.find(" 0 vender 0 2767\n"), std::string::npos) << list;

    ProgramResult v = Run({"verify", dir / "patch"});
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("ok     rd.gz\n"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("ok     trailer\n"), std::string::npos) << v.out;

    // "lines" makes lines that verify in the folder of the files.
    ProgramResult l = Run({"lines", "--dir", dir / "boot", "--trailer", "zImage", "rd.gz"});
    ASSERT_EQ(l.exitCode, 0) << l.err;
    std::filesystem::create_directory(dir / "hand");
    for (const char *name : {"zImage", "rd.gz"}) std::filesystem::copy(dir / ("boot/" + std::string(name)), dir / ("hand/" + std::string(name)));
    WriteFile(dir / "hand/checksum.velm", l.out);
    EXPECT_EQ(Run({"verify", dir / "hand"}).exitCode, 0) << l.out;
}

// One byte of one field changed in the line of "rd.gz" (or in the trailer): verify fails and names the field.
TEST_F(UpdpatchTest, VerifyNamesTheFieldThatDiffers) {
    ASSERT_EQ(Build(dir / "patch", {"--trailer"}).exitCode, 0);
    const std::string list = ReadFile(dir / "patch/checksum.velm");
    const size_t lineStart = list.find(" rd.gz ") == std::string::npos ? 0 : list.rfind('\n', list.find(" rd.gz ")) + 1;
    const size_t trailerStart = list.find("# Velmcksum ");
    ASSERT_NE(trailerStart, std::string::npos);

    // The offset of field `f` (0-based) in the text starting at `start`.
    auto fieldAt = [&](size_t start, int f) {
        size_t at = start;
        for (int i = 0; i < f; ++i) at = list.find_first_not_of(' ', list.find(' ', at));
        return at;
    };
    struct Case {
        const char *name;
        size_t at;
        const char *expected;
    } cases[] = {
        {"checksum", fieldAt(lineStart, 0), "FAILED rd.gz: checksum differs: expected "},
        {"size", fieldAt(lineStart, 1), "FAILED rd.gz: size differs: expected 7"},
        {"name", fieldAt(lineStart, 2) + 1, "FAILED rF.gz: missing"},
        {"position key", fieldAt(lineStart, 3), "position key"},
        {"sample value", fieldAt(lineStart, 4), "FAILED rd.gz: sample value"},
        {"trailer size sum", fieldAt(trailerStart, 2), "FAILED trailer: sum of sizes differs"},
        {"trailer value sum", fieldAt(trailerStart, 4), "FAILED trailer: sum of sample values differs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string changed = list;
        // A digit goes one up (9 becomes 8); the name's second letter becomes 'F'.
        char &byte = changed[c.at];
        byte = std::string(c.name) == "name" ? 'F' : byte == '9' ? '8' : static_cast<char>(byte + 1);
        WriteFile(dir / "patch/checksum.velm", changed);
        ProgramResult v = Run({"verify", dir / "patch"});
        EXPECT_EQ(v.exitCode, 1) << v.out;
        EXPECT_NE(v.out.find(c.expected), std::string::npos) << v.out;
        // The other entries verify, and the checksum is blamed only when it was changed.
        EXPECT_NE(v.out.find("ok     zImage\n"), std::string::npos) << v.out;
        if (std::string(c.name) != "checksum") {
            EXPECT_EQ(v.out.find("checksum differs"), std::string::npos) << v.out;
        }
    }
    // A field that is no number is malformed, and the line says which one.
    std::string changed = list;
    changed[fieldAt(lineStart, 1)] = 'x';
    WriteFile(dir / "patch/checksum.velm", changed);
    ProgramResult v = Run({"verify", dir / "patch"});
    EXPECT_EQ(v.exitCode, 1);
    EXPECT_NE(v.out.find("field 2 (size) is not a decimal number"), std::string::npos) << v.out;
}

TEST_F(UpdpatchTest, BadInputEndsWithStatusTwoAndLeavesNothing) {
    struct Case {
        const char *name;
        std::function<void()> prepare;
        std::vector<std::string> args;  // empty: a build into dir/patch
        const char *message;
    } cases[] = {
        {"missing boot folder", [&] { std::filesystem::rename(dir / "boot", dir / "gone"); }, {}, "cannot read the folder"},
        {"blank in a name", [&] { WriteFile(dir / "boot/new kernel", "x"); }, {}, "file name with a blank"},
        // A control character in a message is shown escaped.
        {"tab in a name", [&] { WriteFile(dir / "boot/new\tkernel", "x"); }, {}, "file name with a blank: \"new\\tkernel\""},
        {"required boot file missing", [&] { std::filesystem::remove(dir / "boot/rd.gz"); }, {}, "lacks rd.gz"},
        {"subfolder", [&] { std::filesystem::create_directory(dir / "boot/sub"); }, {}, "a folder that the updater does not read"},
        {"missing key", [&] { WriteFile(dir / "VERSION.in", "unique=\"u\"\n"); }, {}, "VERSION key missing: majorversion"},
        {"key not a number", [] {}, {"build", "--boot", dir / "boot", "--version-file", dir / "VERSION.in", dir / "patch", "extractsize=1k"},
         "extractsize is not a decimal number"},
        {"version below 1.0", [] {}, {"build", "--boot", dir / "boot", "--version-file", dir / "VERSION.in", dir / "patch", "majorversion=0"},
         "the major version is 0"},
        {"patch folder exists", [&] { std::filesystem::create_directory(dir / "patch"); }, {}, "exists already"},
        // Found after the files were copied: the second line that the appliance's pattern for zImage picks.
        {"line picked twice", [&] { WriteFile(dir / "boot/zimage.old", "old"); }, {}, "would be taken for zImage"},
        {"lines: name with a slash", [] {}, {"lines", "--dir", dir.path(), "boot/zImage"}, "file name with a \"/\""},
        {"lines: missing file", [] {}, {"lines", "--dir", dir / "boot", "zImage", "nothing"}, "nothing"},
        {"verify: no list", [] {}, {"verify", dir / "boot"}, "checksum.velm"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "boot");
        std::filesystem::remove_all(dir / "gone");
        std::filesystem::remove_all(dir / "patch");
        SetUp();
        c.prepare();
        ProgramResult r = c.args.empty() ? Build(dir / "patch") : Run(c.args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        std::set<std::string> left = Leftovers();
        left.erase("gone");
        if (std::string(c.name) == "patch folder exists") left.erase("patch");
        EXPECT_EQ(left, std::set<std::string>{});
    }
}

}  // namespace
