// updpatch verify beyond the list's own fields: files the list leaves out, a
// listed path outside the folder, a missing file, line ends and control
// characters in what it shows, --strict and --json; and updpatch info.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "updpatch_fixture.h"

namespace {

// The JSON object that a command printed; null when it is no JSON.
struct Json {
    // json_tokener_parse gives null for text that is not JSON, so root is null then, and each test
    // asserts root before reading from it; root holds the one reference that the destructor
    // releases.
    explicit Json(const std::string &text) : root(json_tokener_parse(text.c_str())) {}
    ~Json() { json_object_put(root); }
    // Copying is deleted so that the one reference is released once, by one destructor.
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    // Returns null when `from` is null or lacks `key`, so nested lookups such as Get(Get(root,
    // "version"), "buildnumber") stay null instead of failing midway. The value is borrowed from
    // root and lives as long as this Json.
    json_object *Get(json_object *from, const char *key) const {
        json_object *value = nullptr;
        return from && json_object_object_get_ex(from, key, &value) ? value : nullptr;
    }
    json_object *root;
};

// Each test starts from a patch built with a trailer and seed 1, with its list's text kept in
// `list`.
class UpdpatchVerifyTest : public UpdpatchTest {
protected:
    void SetUp() override {
        UpdpatchTest::SetUp();
        ASSERT_EQ(Build(dir / "patch", {"--trailer", "--seed", "1"}).exitCode, 0);
        list = ReadFile(dir / "patch/checksum.velm");
    }
    std::string list;
};

TEST_F(UpdpatchVerifyTest, StatusNamesWhatTheFolderAndTheListDisagreeOn) {
    // The list up to its trailer line. Cases that rewrite the list start from this, so the
    // rewritten list carries no trailer.
    const std::string noTrailer = list.substr(0, list.find("# Velmcksum"));
    struct Case {
        const char *name;
        std::function<void()> change;
        // Unlisted names alone give status 3, which --strict turns into 1; faults in listed
        // entries give 1 both ways.
        int status;
        int strictStatus;
        std::vector<std::string> shown;  // lines or pieces of standard output
    } cases[] = {
        {"as built", [] {}, 0, 0, {"ok     rd.gz\n", "ok     trailer\n"}},
        {"an unlisted file and folder",
         [&] {
             WriteFile(dir / "patch/zImage~", "old");
             std::filesystem::create_directory(dir / "patch/notes");
         },
         3, 1, {"ok     trailer\n", "unlisted notes/\n", "unlisted zImage~\n"}},
        {"a missing file", [&] { std::filesystem::remove(dir / "patch/rd.gz"); }, 1, 1,
         {"FAILED rd.gz: missing (no such file in the folder)\n", "ok     zImage\n"}},
        // The library alone would verify this list: the outside file matches its line.
        {"a listed path outside the folder",
         [&] {
             WriteFile(dir / "outside", "outside");
             ProgramResult l = Run({"lines", "--dir", dir.path(), "outside"});
             WriteFile(dir / "patch/checksum.velm", noTrailer + l.out.replace(l.out.find("outside"), 7, "../outside"));
         },
         1, 1, {"FAILED ../outside: the path leaves the folder\n"}},
        {"CR LF line ends",
         [&] { WriteFile(dir / "patch/checksum.velm", std::regex_replace(list, std::regex("\n"), "\r\n")); }, 0, 0,
         {"ok     rd.gz\n", "ok     trailer\n"}},
        {"a CR that ends the last line",
         [&] { WriteFile(dir / "patch/checksum.velm", noTrailer.substr(0, noTrailer.size() - 1) + "\r"); }, 1, 1,
         {"is not a decimal number: \"", "\\r\" (a carriage return ends the line without a line feed"}},
        {"a control character in a name",
         [&] {
             std::string changed = noTrailer;
             changed.replace(changed.find(" rd.gz "), 7, " rd\x1bgz ");
             WriteFile(dir / "patch/checksum.velm", changed);
         },
         1, 1, {"FAILED rd\\x1Bgz: missing", "unlisted rd.gz\n"}},
    };
    // The patch is rebuilt for each case, so one case's change never reaches the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "patch");
        ASSERT_EQ(Build(dir / "patch", {"--trailer", "--seed", "1"}).exitCode, 0);
        list = ReadFile(dir / "patch/checksum.velm");
        // The change runs after `list` is reread, so lambdas that read it see this build's list.
        c.change();
        ProgramResult v = Run({"verify", dir / "patch"});
        EXPECT_EQ(v.exitCode, c.status) << v.out << v.err;
        for (const std::string &piece : c.shown) EXPECT_NE(v.out.find(piece), std::string::npos) << v.out;
        // In every case, escape and carriage-return bytes never reach the output as they are: a
        // name is shown escaped, as "rd\x1Bgz" in the control-character case.
        EXPECT_EQ(v.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(v.out.find('\r'), std::string::npos);
        // Status 3 also prints a warning on standard error.
        if (c.status == 3) {
            EXPECT_NE(v.err.find("warning"), std::string::npos) << v.err;
        }
        ProgramResult strict = Run({"verify", "--strict", dir / "patch"});
        EXPECT_EQ(strict.exitCode, c.strictStatus) << strict.out;
        // The JSON report says the same for scripts.
        ProgramResult j = Run({"verify", "--json", dir / "patch"});
        EXPECT_EQ(j.exitCode, c.status);
        Json json(j.out);
        ASSERT_NE(json.root, nullptr) << j.out;
        EXPECT_EQ(json_object_get_int(json.Get(json.root, "status")), c.status);
        // "verified" is false only for status 1; status 3 still counts as verified.
        EXPECT_EQ(json_object_get_boolean(json.Get(json.root, "verified")), c.status != 1) << j.out;
    }
}

TEST_F(UpdpatchVerifyTest, JsonReportHoldsEveryEntryAndTheUnlistedNames) {
    // A missing listed file plus a stray unlisted one: the missing file makes the status 1.
    std::filesystem::remove(dir / "patch/zImage");
    WriteFile(dir / "patch/stray", "x");
    ProgramResult v = Run({"verify", "--json", dir / "patch"});
    EXPECT_EQ(v.exitCode, 1);
    Json json(v.out);
    ASSERT_NE(json.root, nullptr) << v.out;
    json_object *entries = json.Get(json.root, "entries");
    ASSERT_EQ(json_object_array_length(entries), 7u) << v.out;  // VERSION, 4 boot files, hda1.tgz, trailer
    std::string results;
    for (size_t i = 0; i < json_object_array_length(entries); ++i) {
        json_object *e = json_object_array_get_idx(entries, i);
        json_object *name = json.Get(e, "name");
        // The trailer's entry has no "name", so it is labelled "trailer" here.
        results += std::string(name ? json_object_get_string(name) : "trailer") + "=" +
                   json_object_get_string(json.Get(e, "result")) + " ";
    }
    EXPECT_EQ(results, "VERSION=ok grub_cksum.velm=ok rd.gz=ok vender=ok zImage=missing hda1.tgz=ok trailer=ok ");
    json_object *unlisted = json.Get(json.root, "unlisted");
    ASSERT_EQ(json_object_array_length(unlisted), 1u);
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(unlisted, 0)), "stray");

    // A field that differs carries what the list says and what the file gives.
    std::filesystem::remove(dir / "patch/stray");
    // A 41-byte zImage where the list says 40 bytes. Its entry is at index 4 (after VERSION,
    // grub_cksum.velm, rd.gz and vender), and the size is the second of its differences.
    WriteFile(dir / "patch/zImage", Distinct(41, 33));
    v = Run({"verify", "--json", dir / "patch"});
    Json changed(v.out);
    json_object *zImage = json_object_array_get_idx(changed.Get(changed.root, "entries"), 4);
    json_object *diff = json_object_array_get_idx(changed.Get(zImage, "differences"), 1);
    EXPECT_STREQ(json_object_get_string(changed.Get(diff, "field")), "size") << v.out;
    EXPECT_STREQ(json_object_get_string(changed.Get(diff, "expected")), "40");
    EXPECT_STREQ(json_object_get_string(changed.Get(diff, "found")), "41");
}

TEST_F(UpdpatchVerifyTest, InfoShowsTheVersionKeysAndTheListedFiles) {
    ProgramResult i = Run({"info", dir / "patch"});
    ASSERT_EQ(i.exitCode, 0) << i.err;
    EXPECT_NE(i.out.find("  unique=orvo_x86_vs100\n"), std::string::npos) << i.out;
    EXPECT_NE(i.out.find("  buildnumber=4300\n"), std::string::npos) << i.out;
    EXPECT_NE(i.out.find("checksum.velm: 6 files, with the trailer\n"), std::string::npos) << i.out;
    // Every list line's size, checksum and name, in the list's order.
    std::istringstream lines(list);
    size_t at = 0;
    // Reading stops at the first line that starts with '#', the trailer.
    for (std::string line; std::getline(lines, line) && line[0] != '#';) {
        std::istringstream fields(line);
        std::string checksum, size, name;
        fields >> checksum >> size >> name;
        std::ostringstream row;
        // The row info prints: the size, two blanks, the checksum right-aligned in ten columns,
        // two blanks, the name. A 7-digit checksum gets 3 blanks before it; one of ten or more
        // digits gets none.
        row << size << "  " << std::string(10 - std::min<size_t>(10, checksum.size()), ' ') << checksum << "  " << name
            << "\n";
        // The search starts at the previous row's position, so the rows must appear in the list's
        // order.
        size_t found = i.out.find(row.str(), at);
        EXPECT_NE(found, std::string::npos) << row.str() << i.out;
        at = found;
    }

    ProgramResult j = Run({"info", "--json", dir / "patch"});
    ASSERT_EQ(j.exitCode, 0) << j.err;
    Json json(j.out);
    ASSERT_NE(json.root, nullptr) << j.out;
    EXPECT_STREQ(json_object_get_string(json.Get(json.Get(json.root, "version"), "buildnumber")), "4300");
    json_object *files = json.Get(json.root, "files");
    ASSERT_EQ(json_object_array_length(files), 6u);
    // The last of the six files, the root image, is checked against its own line in the list by
    // checksum and size.
    json_object *root = json_object_array_get_idx(files, 5);
    EXPECT_STREQ(json_object_get_string(json.Get(root, "name")), "hda1.tgz");
    EXPECT_EQ(json_object_get_int64(json.Get(root, "size")), 90);
    EXPECT_NE(list.find(std::to_string(json_object_get_int64(json.Get(root, "checksum"))) + " 90 hda1.tgz "),
              std::string::npos) << list;
    // The trailer's sum of sizes is VERSION's size plus those of the four boot files (40, 60, 25
    // and 0) and hda1.tgz's 90.
    EXPECT_EQ(json_object_get_int64(json.Get(json.Get(json.root, "trailer"), "sizes")),
              json_object_get_int64(json.Get(json_object_array_get_idx(files, 0), "size")) + 40 + 60 + 25 + 0 + 90);

    // A folder without the patch's files is no patch.
    ProgramResult bad = Run({"info", dir / "boot"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("VERSION"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out, "");
}

}  // namespace
