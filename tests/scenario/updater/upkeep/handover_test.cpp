// The root image hand-over, its checksum line, the System Migration backup
// and the removal of handed-over files inside the simulated appliance.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "gate_support.h"
#include "support/log_match.h"
#include "patch.h"
#include "platform/boot/checksum.h"
#include "platform/core/format.h"
#include "updater/upkeep/handover.h"
#include "updater/upkeep/image_checksum.h"
#include "updater/upkeep/migration_backup.h"

namespace {

using appliance::Appliance;

// Free space is always set on this volume, even when a case's own volume is a directory below it.
constexpr const char kVolume[] = "/volume1";
constexpr const char kPatchDir[] = "/volume1/upd@te";

// Extracted sizes of the patch's parts, in KiB going by the logged messages; the hand-over adds
// them up. For need1234 the sum is 1000 + 200 + 30 + 4 = 1234.
struct Sizes {
    int64_t extract = 0, package = 0, indexdb = 0, hdpack = 0;
};

// Value-initialisation leaves every other field of the record zero, so only these four sizes can
// steer the hand-over.
PATCH_VERSION_INFO Record(const Sizes &s) {
    PATCH_VERSION_INFO patch{};
    patch.extractSize = s.extract;
    patch.packageExtractSize = s.package;
    patch.indexdbExtractSize = s.indexdb;
    patch.hdpackImgExtractSize = s.hdpack;
    return patch;
}

// The context of a run on volume with the patch in patchDir.
UPDT_RUN_CONTEXT Context(const std::string &volume, const std::string &patchDir, bool extract = false) {
    // Zeroed first so unset fields are zero. snprintf cuts a path that is too long for the buffer
    // and always ends it with a NUL.
    UPDT_RUN_CONTEXT context{};
    snprintf(context.volume, sizeof context.volume, "%s", volume.c_str());
    snprintf(context.patchDir, sizeof context.patchDir, "%s", patchDir.c_str());
    context.extractImage = extract;
    return context;
}

// How a hand-over run inside the appliance ended.
enum class HandedOver { Yes, No, NotReturned };

// Runs the hand-over inside the appliance.
HandedOver HandOver(Appliance &app, const std::string &volume, const std::string &patchDir, const Sizes &sizes,
                    bool extract) {
    // The lambda captures by value because it runs inside the appliance. The hand-over's bool
    // comes back as 1 or 0.
    appliance::InsideResult r = app.RunInside(
        [=] {
            PATCH_VERSION_INFO patch = Record(sizes);
            return UPDTHandOverRootImage(Context(volume, patchDir, extract), &patch) ? 1 : 0;
        },
        60);
    // A run that did not complete is kept apart from a hand-over that returned false, so a crash
    // or hang cannot pass as a refusal.
    if (!r.completed) return HandedOver::NotReturned;
    return r.result == 1 ? HandedOver::Yes : HandedOver::No;
}

// A LOG_ERR "updater.c:N text..." line among the syslog lines from index `from` on.
bool LoggedSince(Appliance &app, size_t from, const std::string &text) {
    // Lines before `from` come from earlier steps or cases and are skipped, so an old message
    // cannot satisfy a later check.
    std::vector<appliance::SyslogLine> lines = app.Syslog();
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].priority == 3 && logmatch::HasPrefixAndText(lines[i].message, "updater.c", false, text)) return true;
    return false;
}

// A patch with only the root image (4096 bytes uncompressed) and the files it needs.
appliance::PatchSpec ImageOnlyPatch() {
    // Only the updater is left out; every other part keeps the PatchSpec defaults. The
    // decompression checks expect those defaults to give a 4096-byte root image of zero bytes.
    appliance::PatchSpec recipe;
    recipe.updater = false;
    return recipe;
}

// The expected "checksum.velm" beginning for content named `name`: "CRC SIZE NAME ".
std::string CksumPart(const std::string &content, const std::string &name) {
    // The CRC and the byte count are written in decimal and end with a blank. For 4096 zero bytes
    // named VelmUpgrade.tar this gives "<crc of them> 4096 VelmUpgrade.tar ".
    return std::to_string(appliance::Crc32Of(content)) + " " + std::to_string(content.size()) + " " + name + " ";
}

// Checks that dir/checksum.velm is one line "<cksum part><key> <value>\n" for the image and
// that it verifies; returns the position key.
long CheckChecksumLine(Appliance &app, const std::string &dir, const std::string &image, const std::string &content) {
    // A missing list reads as "<missing>", so the checks below fail and show that text instead of
    // working on nothing.
    std::string list = app.ReadFile(dir + "/checksum.velm").value_or("<missing>");
    const std::string head = CksumPart(content, image);
    EXPECT_EQ(list.compare(0, head.size(), head), 0) << list;
    // Exactly one newline, and the next check puts it last, so the list is a single complete line.
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
    EXPECT_EQ(list.back(), '\n');
    long key = -1, value = -1;
    char rest = 0;
    // The count of fields matched is the check: two numbers and the line end.
    int matched = sscanf(list.c_str() + std::min(head.size(), list.size()), "%ld %ld%c", &key, &value, &rest);  // NOLINT(cert-err34-c)
    EXPECT_EQ(matched, 3) << list;
    // The position key lies in [size, 2*size). For 5000 bytes of content it is 5000 to 9999.
    EXPECT_GE(key, static_cast<long>(content.size()));
    EXPECT_LT(key, 2 * static_cast<long>(content.size()));
    // Verification runs inside the appliance on the whole directory; 0 means the list matches the
    // image.
    appliance::InsideResult r = app.RunInside([dir] { return VELMChecksumVerify(dir.c_str()); });
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.result, 0) << "list does not verify: " << list;
    // The key is returned so callers can collect keys from several runs and compare them.
    return key;
}

// Removes everything a hand-over creates or reads, plus the progress file, so each case starts
// from the same empty state.
void Clear(Appliance &app, const std::string &volume, const std::string &patchDir) {
    for (const char *name : {"VelmUpgrade.tar", "VelmUpgrade.tar.gz", "checksum.velm"}) app.Remove(volume + "/" + name);
    app.Remove(patchDir);
    app.Remove("/tmp/update.progress");
}

// ---- move or decompress ----

TEST_F(ApplianceTest, HandOverMovesOrDecompressesByFreeSpace) {
    // These sizes add up to 1234 KiB. The hand-over asks for that sum plus 10240 KiB, which is the
    // 11474 in the logged message.
    const Sizes need1234{1000, 200, 30, 4};
    const std::string odd = "/volume1/v '$(touch pwned)";    // volume with blank, quote and substitution
    const std::string oddPatch = "/volume1/u p\"`touch pwned`";  // patch directory likewise
    // The cases below show how the choice is made. With 10239 spare KiB (11473 free) the image is
    // moved, and with 10240 spare it is decompressed. "-x" decompresses even with 200 KiB free. A
    // size sum of zero or below is logged as bad and the image is moved.
    struct Case {
        const char *name;
        bool extract;
        Sizes sizes;
        std::optional<uint64_t> freeKiB;  // available KiB on the volume just before the hand-over
        bool decompressed;
        const char *logged;
        std::string volume = kVolume;
        std::string patchDir = kPatchDir;
    } cases[] = {
        {"-x on a nearly full volume", true, {100000, 0, 0, 0}, 200, true, "Decompress hda1.tgz to VelmUpgrade.tar"},
        {"need + 10239 KiB free", false, need1234, 1234 + 10239, false, "Require 11474 KB > free space 11473 KB"},
        {"need + 10240 KiB free", false, need1234, 1234 + 10240, true, "Decompress hda1.tgz to VelmUpgrade.tar"},
        {"sizes summing to 0", false, {}, std::nullopt, false, "Bad parameters 0"},
        {"sizes summing below 0", false, {500, -600, 0, 0}, std::nullopt, false, "Bad parameters -100"},
        {"odd paths moved", false, {}, std::nullopt, false, "Move hda1.tgz to VelmUpgrade.tar.gz", odd, oddPatch},
        {"odd paths decompressed", true, {}, std::nullopt, true, "Decompress hda1.tgz", odd, oddPatch},
    };
    // A single volume is enough. The appliance only has to be started once, and every case cleans
    // up after itself.
    config.volumes = {appliance::VolumeSpec{}};
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared with the case's own paths, since the odd-path cases write under different names.
        Clear(*app, c.volume, c.patchDir);
        ASSERT_TRUE(app->MakeDirs(c.volume));
        ASSERT_TRUE(appliance::WritePatch(*app, c.patchDir, ImageOnlyPatch()));
        // Kept so the moved image can be compared byte for byte with what the patch held.
        const std::string compressed = app->ReadFile(c.patchDir + "/hda1.tgz").value_or("");
        ASSERT_FALSE(compressed.empty());
        // Only cases with a free-space figure change the volume. They restore 32 MiB afterwards so
        // later cases are not short of space.
        if (c.freeKiB) {
            ASSERT_TRUE(app->SetAvailableKiB(kVolume, *c.freeKiB));
        }
        size_t from = app->Syslog().size();

        // Every case here, bad sizes included, is expected to end with a handed-over image.
        EXPECT_EQ(HandOver(*app, c.volume, c.patchDir, c.sizes, c.extract), HandedOver::Yes) << SyslogDump();

        EXPECT_TRUE(LoggedSince(*app, from, c.logged)) << SyslogDump();
        std::string image, content;
        // A decompressed image must be the 4096 zero bytes and leave no .gz copy behind.
        if (c.decompressed) {
            image = "VelmUpgrade.tar";
            content = std::string(4096, '\0');
            EXPECT_EQ(app->ReadFile(c.volume + "/" + image).value_or("<missing>"), content);
            EXPECT_FALSE(app->Exists(c.volume + "/VelmUpgrade.tar.gz"));
        } else {
            // A moved image keeps its compressed bytes. hda1.tgz must be gone from the patch
            // directory, so it was moved rather than copied.
            image = "VelmUpgrade.tar.gz";
            content = compressed;
            EXPECT_EQ(app->ReadFile(c.volume + "/" + image).value_or("<missing>"), content);
            EXPECT_FALSE(app->Exists(c.patchDir + "/hda1.tgz"));
            EXPECT_FALSE(app->Exists(c.volume + "/VelmUpgrade.tar"));
        }
        CheckChecksumLine(*app, c.volume, image, content);
        // "C:70:" is the progress record left after a successful hand-over. The progress test
        // checks that it is absent when a hand-over fails.
        EXPECT_EQ(StatusFile().substr(0, 5), "C:70:");
        EXPECT_FALSE(app->Exists("/pwned"));
        EXPECT_FALSE(app->Exists(c.patchDir + "/pwned"));
        if (c.freeKiB) {
            ASSERT_TRUE(app->SetAvailableKiB(kVolume, 32 * 1024));
        }
    }
}

// Without a root image the hand-over still succeeds and moves the packages, the index database and
// the hdpack image.
TEST_F(ApplianceTest, HandOverWithoutImageStillMovesOptionalItems) {
    config.volumes = {appliance::VolumeSpec{}};
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::PatchSpec recipe = ImageOnlyPatch();
    // Resetting the root image's bytes leaves no hda1.tgz in the patch. So no image file and no
    // checksum list may appear on the volume.
    recipe.hda1Bytes.reset();
    // The blank in "b c.spk" checks that package names reach their target unsplit.
    recipe.packages = {{"a.spk", "package a"}, {"b c.spk", "package b"}};
    recipe.indexdb = "index";
    recipe.hdpackImg = "hdpack";
    struct Case {
        const char *name;
        bool packagesBlocked;  // a non-empty "packages" already inside the target makes that move fail
    } cases[] = {{"all items move", false}, {"one item fails, the others move", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Clear(*app, kVolume, kPatchDir);
        // Clear does not cover these targets, and each case must start without them.
        for (const char *name : {"VelmUpgradePackages", "VelmUpgradeIndexdb.txz", "VelmUpgradeVelmhdpackImg.txz"})
            app->Remove(std::string(kVolume) + "/" + name);
        ASSERT_TRUE(appliance::WritePatch(*app, kPatchDir, recipe));
        if (c.packagesBlocked) {
            // A file inside the target's packages directory makes the move of the patch's packages
            // fail. The other items must still arrive.
            ASSERT_TRUE(app->WriteFile("/volume1/VelmUpgradePackages/packages/keep", "x"));
        }
        size_t from = app->Syslog().size();

        EXPECT_EQ(HandOver(*app, kVolume, kPatchDir, {1000, 0, 0, 0}, false), HandedOver::Yes) << SyslogDump();

        EXPECT_EQ(StatusFile().substr(0, 5), "C:70:");
        EXPECT_FALSE(app->Exists("/volume1/VelmUpgrade.tar"));
        EXPECT_FALSE(app->Exists("/volume1/VelmUpgrade.tar.gz"));
        EXPECT_FALSE(app->Exists("/volume1/checksum.velm"));
        EXPECT_EQ(app->ReadFile("/volume1/VelmUpgradeIndexdb.txz").value_or(""), "index");
        EXPECT_EQ(app->ReadFile("/volume1/VelmUpgradeVelmhdpackImg.txz").value_or(""), "hdpack");
        // The failure message must appear exactly when the move was blocked.
        EXPECT_EQ(LoggedSince(*app, from, "mv packages to /volume1/VelmUpgradePackages fail."), c.packagesBlocked)
            << SyslogDump();
        if (c.packagesBlocked) {
            // When the move is blocked, the packages stay in the patch directory.
            EXPECT_TRUE(app->Exists("/volume1/upd@te/packages/a.spk"));
        } else {
            EXPECT_EQ(app->ReadFile("/volume1/VelmUpgradePackages/b c.spk").value_or(""), "package b");
        }
    }
}

// ---- progress and the end of the decompression child ----

// "/usr/bin/xz" stand-ins; the target of the shell's redirection is their standard output.
const std::string kHalfThenWait =
    "head -c 51200 /dev/zero\n"
    "i=0; while ! grep -q \"^$EXPECT\" /tmp/update.progress 2>/dev/null; do\n"
    "  i=$((i+1)); [ $i -gt 300 ] && exit 3; sleep 0.1; done\n"
    "cp /tmp/update.progress /tmp/seen.progress\n"
    "head -c 51200 /dev/zero\n";
// Writes 1000 bytes and then fails, so the hand-over must report the failed command and keep no
// list.
const std::string kFailsAfterSome = "head -c 1000 /dev/zero\nexit 1\n";
// Kills the process that runs the decompression (the first ancestor that is the test program).
const std::string kKillsDecompressor =
    "p=$PPID\n"
    "while [ \"$p\" -gt 1 ]; do\n"
    "  if [ \"$(cat /proc/$p/comm)\" = scenario_tests ]; then kill -KILL $p; exit 0; fi\n"
    "  set -- $(cat /proc/$p/stat); p=$4\n"
    "done\nexit 4\n";

TEST_F(ApplianceTest, DecompressionReportsProgressAndEndsWithItsChild) {
    struct Case {
        const char *name;
        int64_t extractKiB;
        std::string script;
        const char *expectRecord;  // record the stand-in waits for during the decompression
        HandedOver result;
        const char *logged;
    } cases[] = {
        {"half of 100 KiB written", 100, kHalfThenWait, "C:35:", HandedOver::Yes, nullptr},
        {"expected size unknown", 0, kHalfThenWait, "C:0:", HandedOver::Yes, nullptr},
        {"xz fails", 100, kFailsAfterSome, nullptr, HandedOver::No,
         "UPDTExecute(/usr/bin/xz -cd '/volume1/upd@te/hda1.tgz' > '/volume1/VelmUpgrade.tar') fail."},
        {"decompression child killed", 100, kKillsDecompressor, nullptr, HandedOver::No,
         "decompression of /volume1/VelmUpgrade.tar ended by signal 9"},
    };
    config.volumes = {appliance::VolumeSpec{}};
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Clear(*app, kVolume, kPatchDir);
        app->Remove("/tmp/seen.progress");
        ASSERT_TRUE(appliance::WritePatch(*app, kPatchDir, ImageOnlyPatch()));
        std::string expect = c.expectRecord ? c.expectRecord : "";
        // The record is put into the script inside single quotes, which holds because no record
        // contains a quote.
        ASSERT_TRUE(gatetest::StandIn(*app, "/usr/bin/xz", "EXPECT='" + expect + "'\n" + c.script));
        size_t from = app->Syslog().size();

        // The last argument is true, so decompression is forced whatever the free space.
        EXPECT_EQ(HandOver(*app, kVolume, kPatchDir, {c.extractKiB, 0, 0, 0}, true), c.result) << SyslogDump();
        // The patch builder of the next case needs the real xz.
        ASSERT_EQ(app->Run({"/bin/cp", "-a", "/usr/bin/xz.real", "/usr/bin/xz"}).exitCode, 0);

        if (c.expectRecord) {
            EXPECT_EQ(app->ReadFile("/tmp/seen.progress").value_or("<none>").substr(0, strlen(c.expectRecord)),
                      c.expectRecord);
            EXPECT_EQ(app->ReadFile("/volume1/VelmUpgrade.tar").value_or("").size(), 102400u);
            CheckChecksumLine(*app, kVolume, "VelmUpgrade.tar", std::string(102400, '\0'));
            EXPECT_EQ(StatusFile().substr(0, 5), "C:70:");
        }
        if (c.logged) {
            EXPECT_TRUE(LoggedSince(*app, from, c.logged)) << SyslogDump();
        }
        // A failed hand-over must leave neither a checksum list nor the final progress record.
        if (c.result != HandedOver::Yes) {
            EXPECT_FALSE(app->Exists("/volume1/checksum.velm"));
            EXPECT_NE(StatusFile().substr(0, 5), "C:70:");
        }
    }
}

// ---- the checksum line on its own ----

TEST_F(ApplianceTest, ImageChecksumLineIsStableVerifiesAndKeepsTheDirectory) {
    config.volumes = {appliance::VolumeSpec{}};
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string content;
    // 5000 bytes that do not repeat evenly, so a wrong sample position or wrong length cannot
    // still match.
    for (int i = 0; i < 5000; ++i) content += static_cast<char>(i * 7 + i / 13);
    ASSERT_TRUE(app->WriteFile("/volume1/VelmUpgrade.tar.gz", content));
    // What one write reports from inside: its result, or that the working directory was not kept.
    enum Written : int { kWritten, kNotWritten, kNoTmp, kDirectoryChanged };
    // The lambda changes into /tmp before the call. The call works in the image's directory
    // ("Failed to chdir" below), so a cwd other than /tmp afterwards means it did not restore the
    // caller's directory.
    auto write = [&](const std::string &image) {
        return app->RunInside([image] {
            if (chdir("/tmp") != 0) return kNoTmp;
            const bool written = UPDTWriteImageChecksum(image.c_str());
            char cwd[256] = {};
            if (!getcwd(cwd, sizeof cwd) || strcmp(cwd, "/tmp") != 0) return kDirectoryChanged;
            return written ? kWritten : kNotWritten;
        });
    };
    // The five runs must all verify. Collecting their keys shows whether the sample position
    // varies from run to run.
    std::set<long> keys;
    for (int run = 0; run < 5; ++run) {
        appliance::InsideResult r = write("/volume1/VelmUpgrade.tar.gz");
        EXPECT_EQ(r.result, kWritten) << SyslogDump();
        keys.insert(CheckChecksumLine(*app, kVolume, "VelmUpgrade.tar.gz", content));
    }
    EXPECT_GT(keys.size(), 1u) << "the sample position is not random";

    // Takes every free block of the volume, then runs the real tool.
    const std::string fillsVolume = std::string(gatetest::kFillVolume1) + "exec /usr/bin/cksum.real \"$@\"\n";
    struct Failure {
        const char *name;
        const char *image;
        std::string cksum;  // stand-in script for "/usr/bin/cksum"; empty: the real one
        const char *logged;
    } failures[] = {
        {"image missing", "/volume1/VelmUpgrade.tar", "", "VelmUpgrade.tar not exists!"},
        {"image is a directory", "/volume1/lost+found", "", "lost+found not exists!"},
        {"directory missing", "/volume9/VelmUpgrade.tar", "", "Failed to chdir"},
        {"cksum prints nothing", "/volume1/VelmUpgrade.tar.gz", "exit 1\n", "cksum printed nothing for VelmUpgrade.tar.gz"},
        {"volume full", "/volume1/VelmUpgrade.tar.gz", fillsVolume, "writing unequal bytes to file"},
    };
    // A link planted in the list's place is replaced by the list, never written through.
    ASSERT_TRUE(app->WriteFile("/etc/victim", "keep\n"));
    // Checked with a target that exists and one that does not, so neither overwriting a file nor
    // creating one through the link goes unnoticed.
    for (const char *target : {"/etc/victim", "/etc/created-through-link"}) {
        SCOPED_TRACE(target);
        app->Remove("/volume1/checksum.velm");
        ASSERT_TRUE(app->Symlink(target, "/volume1/checksum.velm"));
        EXPECT_EQ(write("/volume1/VelmUpgrade.tar.gz").result, kWritten) << SyslogDump();
        CheckChecksumLine(*app, kVolume, "VelmUpgrade.tar.gz", content);
        std::optional<struct stat> list = app->Stat("/volume1/checksum.velm", false);
        // The list's own name must be a regular file, which means the link was replaced and not
        // followed.
        EXPECT_TRUE(list && S_ISREG(list->st_mode));
        EXPECT_EQ(app->ReadFile("/etc/victim").value_or("<missing>"), "keep\n");
        EXPECT_FALSE(app->Exists("/etc/created-through-link"));
    }
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.name);
        // Each case starts without a list, so the final check shows that a failed write leaves
        // nothing, not even part of a list.
        app->Remove("/volume1/checksum.velm");
        if (!f.cksum.empty()) {
            ASSERT_TRUE(gatetest::StandIn(*app, "/usr/bin/cksum", f.cksum));
        }
        size_t from = app->Syslog().size();
        EXPECT_EQ(write(f.image).result, kNotWritten);
        EXPECT_TRUE(LoggedSince(*app, from, f.logged)) << SyslogDump();
        EXPECT_FALSE(LoggedSince(*app, from, "is written")) << SyslogDump();
        EXPECT_FALSE(app->Exists("/volume1/checksum.velm"));
    }
}

// The list reaches the volume whole or not at all: written and flushed under a temporary
// name, renamed over an earlier list, and the folder flushed after the rename. A list
// truncated and rewritten in place would be empty or cut after a power cut at the wrong
// moment, and a new name not flushed in its folder could be lost with the list.
TEST_F(ApplianceTest, ImageChecksumLineReplacesTheListWholeAndFlushesItsFolder) {
    // This test records the flushes made while writing the list, to check their order.
    config.volumes = {appliance::VolumeSpec{}};
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string content(3000, 'x');
    ASSERT_TRUE(app->WriteFile("/volume1/VelmUpgrade.tar.gz", content));
    // An earlier list is present so the new one has to replace it.
    ASSERT_TRUE(app->WriteFile("/volume1/checksum.velm", "1 2 earlier-image 3 4\n"));
    std::vector<std::string> events;
    appliance::InsideResult r = app->RunInside(
        [] { return UPDTWriteImageChecksum("/volume1/VelmUpgrade.tar.gz") ? 1 : 0; }, 60, &events);
    ASSERT_TRUE(r.completed);
    ASSERT_EQ(r.result, 1) << SyslogDump();
    // The temporary name ends in six random letters or digits, so it is rewritten as XXXXXX before
    // comparing.
    static const std::regex temporary("^(fsync /volume1/checksum\\.velm\\.)[A-Za-z0-9]{6}$");
    std::vector<std::string> flushes;
    for (const std::string &e : events)
        if (e.rfind("fsync /volume1", 0) == 0) flushes.push_back(std::regex_replace(e, temporary, "$1XXXXXX"));
    // The order matters: the temporary file is flushed, and only then the folder that holds the
    // renamed list.
    EXPECT_EQ(flushes, (std::vector<std::string>{"fsync /volume1/checksum.velm.XXXXXX", "fsync /volume1"}));
    CheckChecksumLine(*app, kVolume, "VelmUpgrade.tar.gz", content);
    // No temporary list may be left behind after the rename.
    for (const std::string &name : app->ListDir(kVolume).value_or(std::vector<std::string>{}))
        EXPECT_EQ(name.rfind("checksum.velm.", 0), std::string::npos) << "temporary file left: " << name;
}

// ---- System Migration backup ----

struct MigrationFile {
    std::string name;
    std::string content;
    // Whether the file gets a line in the patch's checksum.velm. Unlisted files exercise the
    // missing-line failure.
    bool listed;
};

// Writes a patch directory of the given files and a "checksum.velm" listing the listed ones.
bool WriteMigrationPatch(Appliance &app, const std::vector<MigrationFile> &files) {
    // The old patch directory goes first so files from an earlier case cannot take part.
    app.Remove(kPatchDir);
    std::string list;
    for (const MigrationFile &f : files) {
        if (!app.WriteFile(std::string(kPatchDir) + "/" + f.name, f.content)) return false;
        if (f.listed) list += appliance::ChecksumLine(f.name, f.content, 1);
    }
    // When nothing is listed the list is written empty rather than left out.
    return app.WriteFile(std::string(kPatchDir) + "/checksum.velm", list);
}

// Returns true only when the backup reported success. A failed chdir returns 90, which also counts
// as false.
bool BackUp(Appliance &app) {
    appliance::InsideResult r = app.RunInside([] {
        if (chdir(kPatchDir) != 0) return 90;
        UPDT_RUN_CONTEXT context{};
        CopyInto(context.patchDir, kPatchDir);
        return UPDTBackupForMigration(context) ? 1 : 0;
    });
    EXPECT_TRUE(r.completed);
    return r.result == 1;
}

// The backup's checksum list is compared line by line without regard to order.
std::vector<std::string> SortedLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Mount points in /proc/mounts stand between blanks, so this matches /tmpRoot itself and not a
// longer path that starts with it.
bool RootMounted(Appliance &app) { return app.ReadFile("/proc/mounts").value_or("").find(" /tmpRoot ") != std::string::npos; }

TEST_F(ApplianceTest, MigrationBackupCopiesSystemFilesWithTheirChecksumLines) {
    // The system disk already holds a stale file in .velm/patch. The exact listing check below
    // shows that the backup replaces the directory's contents.
    config.disk = gatetest::SystemDisk(16384, 1333332, std::vector<appliance::FileSpec>{{".velm/patch/stale", "old"}});
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::vector<MigrationFile> files = {
        {"zImage", "kernel", true},
        {"rd.gz", "ramdisk", true},
        {"name with blanks", "blanks", true},
        {"it's \"quoted\"", "quotes", true},
        {"$(touch pwned)", "substitution", true},
        {"-dash", "dash", true},
    };
    std::vector<MigrationFile> patch = files;
    // The root image is listed in the patch but must appear neither in the backup nor in its list.
    patch.push_back({"hda1.tgz", "root image", true});  // handed over separately, never backed up

    ASSERT_TRUE(WriteMigrationPatch(*app, patch));
    EXPECT_TRUE(BackUp(*app)) << SyslogDump();
    EXPECT_TRUE(logmatch::Logged(*app, "updater.c",
                                 "successfully backup image for System Migration in path (/tmpRoot/.velm/patch)."))
        << SyslogDump();
    // The root partition must be unmounted again once the backup succeeds.
    EXPECT_FALSE(RootMounted(*app));
    // The expected listing is the backed-up files plus their list, sorted to match.
    std::vector<std::string> names{"checksum.velm"};
    std::string expectedList;
    for (const MigrationFile &f : files) {
        names.push_back(f.name);
        expectedList += appliance::ChecksumLine(f.name, f.content, 1);
        EXPECT_EQ(app->ReadPartitionFile("/dev/sda1", "/.velm/patch/" + f.name).value_or("<missing>"), f.content)
            << f.name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(app->ListPartition("/dev/sda1", "/.velm/patch").value_or(std::vector<std::string>{}), names);
    EXPECT_EQ(SortedLines(app->ReadPartitionFile("/dev/sda1", "/.velm/patch/checksum.velm").value_or("")),
              SortedLines(expectedList));
    EXPECT_FALSE(app->Exists("/volume1/upd@te/pwned"));
    EXPECT_FALSE(app->Exists("/pwned"));

    struct Failure {
        const char *name;
        std::vector<MigrationFile> files;
        std::vector<const char *> logged;
    } failures[] = {
        // The error is grep's exit status: 1, no line found.
        {"a file without checksum line",
         {{"zImage", "kernel", true}, {"unlisted.bin", "x", false}},
         {"failed to get checksum, file(unlisted.bin), Error[1]", "fail to back up image to /tmpRoot/.velm/patch"}},
        {"no system patch files", {{"hda1.tgz", "root image", true}},
         {"failed to update recover patch checksum", "fail to back up image to /tmpRoot/.velm/patch"}},
    };
    // Every failure must log its reasons, never claim success, and leave /tmpRoot unmounted.
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(WriteMigrationPatch(*app, f.files));
        size_t from = app->Syslog().size();
        EXPECT_FALSE(BackUp(*app));
        for (const char *text : f.logged) EXPECT_TRUE(LoggedSince(*app, from, text)) << text << "\n" << SyslogDump();
        EXPECT_FALSE(LoggedSince(*app, from, "successfully backup"));
        EXPECT_FALSE(RootMounted(*app));
    }
}

// No system disk is configured, so mounting the root partition fails.
TEST_F(ApplianceTest, MigrationBackupWithoutSystemPartitionFailsAndLeavesNothingMounted) {
    ASSERT_NO_FATAL_FAILURE(Start());  // no system disk: the mount fails
    ASSERT_TRUE(WriteMigrationPatch(*app, {{"zImage", "kernel", true}}));
    // Unmount calls are recorded into /tmp/umount.calls.
    ASSERT_TRUE(gatetest::UmountRecorder(*app));
    EXPECT_FALSE(BackUp(*app));
    EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "fail to mount root partition at /tmpRoot")) << SyslogDump();
    EXPECT_FALSE(RootMounted(*app));
    // Exactly one unmount, with -R on /tmpRoot, is made even though the mount failed.
    EXPECT_EQ(app->ReadFile("/tmp/umount.calls").value_or(""), "2:-R /tmpRoot\n");
}

// ---- removal of the handed-over files ----

TEST_F(ApplianceTest, RemoveUpgradeFilesLeavesOnlyTheChecksumList) {
    // Removing the handed-over files deletes the images, packages, index database and hdpack
    // image. It leaves checksum.velm and unrelated files alone, and a failed unlink is logged
    // without stopping the rest.
    config.volumes = {appliance::VolumeSpec{}};
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char *name;
        bool tarIsDirectory;  // "VelmUpgrade.tar" cannot be unlinked: logged, the rest still removed
    } cases[] = {{"all present", false}, {"one cannot be unlinked", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A directory named like the tar file makes its unlink fail with "Is a directory".
        if (c.tarIsDirectory)
            ASSERT_TRUE(app->WriteFile("/volume1/VelmUpgrade.tar/inner", "x"));
        else
            ASSERT_TRUE(app->WriteFile("/volume1/VelmUpgrade.tar", "tar"));
        // The packages directory is nested and has a blank in a name, so it is removed as a whole
        // tree.
        for (const char *name : {"VelmUpgrade.tar.gz", "VelmUpgradePackages/a b/c.spk", "VelmUpgradeIndexdb.txz",
                                 "VelmUpgradeVelmhdpackImg.txz", "checksum.velm", "other"})
            ASSERT_TRUE(app->WriteFile(std::string("/volume1/") + name, "x"));
        size_t from = app->Syslog().size();
        ASSERT_TRUE(app->RunInside([] { return UPDTRemoveUpgradeFiles(kVolume), 0; }).completed);
        std::vector<std::string> left = app->ListDir(kVolume).value_or(std::vector<std::string>{});
        // lost+found already exists on the volume and must survive with the list and the unrelated
        // file.
        std::vector<std::string> expected{"checksum.velm", "lost+found", "other"};
        if (c.tarIsDirectory) expected.push_back("VelmUpgrade.tar");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
        EXPECT_EQ(LoggedSince(*app, from, "unlink /volume1/VelmUpgrade.tar fail [Is a directory]"), c.tarIsDirectory)
            << SyslogDump();
        // The directory is cleared so the next case can write the tar file as a plain file.
        app->Remove("/volume1/VelmUpgrade.tar");
    }
    // Nothing there: nothing to do, nothing logged.
    size_t from = app->Syslog().size();
    // Run on a volume where these files are already gone. The empty text below matches any updater
    // error line, so none may be logged.
    ASSERT_TRUE(app->RunInside([] { return UPDTRemoveUpgradeFiles(kVolume), 0; }).completed);
    EXPECT_FALSE(LoggedSince(*app, from, ""));
}

}  // namespace
