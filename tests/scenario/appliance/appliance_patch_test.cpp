// The patch builder: sample rule, checksum lists that the library verifies
// with the appliance's checksum tool, VERSION keys and real xz data.
#include <string>

#include "fixture.h"
#include "patch.h"
#include "platform/boot/checksum.h"

namespace {

using appliance::ChecksumSample;

TEST(PatchBuilderSample, FollowsTheReadPositionRule) {
    struct Case {
        const char *name;
        std::string content;
        uint64_t requested;
        uint64_t at;
        uint64_t value;
    } cases[] = {
        {"EmptyFile", "", 9, 0, 2767},
        {"TwoBytesReadFromZero", "\x01\x02", 1, 0, 3},
        {"SixBytesAtFourReadsFromZero", "\x01\x02\x03\x04\x05\x06", 4, 0, 10},
        {"InsideReadsAtPosition", "\x01\x02\x03\x04\x05\x06\x07\x08", 2, 2, 3 + 4 + 5 + 6},
        {"NearEndSmallPositionReadsLastFour", "\x01\x02\x03\x04\x05", 2, 1, 2 + 3 + 4 + 5},
        {"NearEndLargePositionReadsFourBefore", std::string(9, '\x01') + "\xFF", 8, 4, 4},
        {"BytesCountUnsigned", "\xFF\xFF\xFF\xFF", 0, 0, 1020},
    };
    for (const Case &c : cases) {
        auto [at, value] = ChecksumSample(c.content, c.requested);
        EXPECT_EQ(at, c.at) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    EXPECT_EQ(appliance::ChecksumLine("f", "\x01\x02", 1), std::to_string(appliance::Crc32Of("\x01\x02")) + " 2 f 2 3\n");
    // The expected trailer sums the second, fourth and fifth fields of the two lines: 10 + 20 =
    // 30, 12 + 25 = 37 and 5 + 7 = 12.
    EXPECT_EQ(appliance::ChecksumTrailer("1 10 a 12 5\n2 20 b 25 7\n"), "# Velmcksum 30 37 12\n");
}

class PatchBuilderTest : public ApplianceTest {
protected:
    // Every test in this fixture starts with a running appliance whose serial port is off.
    void SetUp() override {
        config.serialPort = false;
        ASSERT_NO_FATAL_FAILURE(Start());
    }
};

TEST_F(PatchBuilderTest, ListVerifiesWithAndWithoutTrailer) {
    // Both variants go to separate folders with different seeds. Each list must carry the trailer
    // exactly when it was requested, and must pass the library's verification run inside the
    // appliance.
    for (bool trailer : {false, true}) {
        appliance::PatchSpec recipe;
        recipe.trailer = trailer;
        recipe.vender = "vendor data";
        recipe.startupNsh = "fs0:\\EFI\\boot\\x.efi\n";
        recipe.extra = {{"empty.bin", "", 0644, true}};
        recipe.seed = trailer ? 7 : 8;
        const std::string dir = trailer ? "/volume1/with" : "/volume1/without";
        ASSERT_TRUE(appliance::WritePatch(*app, dir, recipe));
        std::string list = app->ReadFile(dir + "/checksum.velm").value_or("");
        EXPECT_EQ(list.find("# Velmcksum") != std::string::npos, trailer) << list;
        appliance::InsideResult r = app->RunInside([&] { return VELMChecksumVerify(dir.c_str()); });
        EXPECT_TRUE(r.completed);
        EXPECT_EQ(r.result, 0) << list;
    }
}

TEST_F(PatchBuilderTest, ListLinesBeginWithTheToolsOutput) {
    appliance::PatchSpec recipe;
    recipe.hda1Random = true;
    recipe.indexdb = "index database archive";
    ASSERT_TRUE(appliance::WritePatch(*app, "/volume1/upd@te", recipe));
    std::string list = app->ReadFile("/volume1/upd@te/checksum.velm").value_or("");
    // Every file the patch carries is listed, the updater and "VERSION" included.
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.velm", "hda1.tgz", "VERSION", "updater"}) {
        appliance::RunOptions options;
        options.cwd = "/volume1/upd@te";
        // cksum -o 3 prints the CRC, the size and the name, followed by a newline.
        appliance::RunResult r = app->Run({"/usr/bin/cksum", "-o", "3", name}, options);
        ASSERT_EQ(r.exitCode, 0);
        // The newline is replaced with a space, so the match is a complete name at the start of a
        // list line that continues with more fields; a name such as VERSION cannot match a longer
        // name.
        std::string toolLine = r.out.substr(0, r.out.size() - 1) + " ";
        EXPECT_NE(list.find(toolLine), std::string::npos) << toolLine << "\n" << list;
    }
    // The companion archives of the hand-over are not listed.
    EXPECT_EQ(list.find("indexdb.txz"), std::string::npos);
}

TEST_F(PatchBuilderTest, VersionKeysAndHda1Data) {
    appliance::PatchSpec recipe;
    recipe.hda1Bytes = 100000;
    recipe.texts["enu"] = "confirm_continue=\"Go on?\"\n";
    recipe.packages["pkg.spk"] = "package";
    recipe.biosRom = "rom";
    ASSERT_TRUE(appliance::WritePatch(*app, "/volume1/upd@te", recipe));
    // A leading newline lets the first key match the same "\nkey=\"" pattern, so every key must
    // start a line.
    std::string version = "\n" + app->ReadFile("/volume1/upd@te/VERSION").value_or("");
    for (const char *key : {"unique", "majorversion", "minorversion", "productversion", "buildphase", "buildnumber",
                            "extractsize", "packageextractsize", "indexdbextractsize", "velmhdpackimgextractsize"})
        EXPECT_NE(version.find(std::string("\n") + key + "=\""), std::string::npos) << key << "\n" << version;
    // hda1.tgz must hold xz data that decompresses to exactly hda1Bytes.
    appliance::RunResult size = app->Run({"/bin/sh", "-c", "/usr/bin/xz -dc /volume1/upd@te/hda1.tgz | wc -c"});
    EXPECT_EQ(size.out, "100000\n") << size.err;
    EXPECT_EQ(app->ReadFile("/volume1/upd@te/texts/enu/strings").value_or(""), "confirm_continue=\"Go on?\"\n");
    EXPECT_TRUE(app->Exists("/volume1/upd@te/packages/pkg.spk"));
    EXPECT_TRUE(app->Exists("/volume1/upd@te/bios.ROM"));
    // The updater must be executable by its owner.
    auto st = app->Stat("/volume1/upd@te/updater");
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->st_mode & S_IXUSR);
}

}  // namespace
