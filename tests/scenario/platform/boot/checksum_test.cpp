// Checksum lists verified with the system checksum tool inside the appliance,
// and the recovery patch check.
#include "platform/boot/checksum.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"
#include "inside_value.h"
#include "support/log_match.h"
#include "patch.h"
#include "contract/boot_patch_table.h"
#include "platform/proc/proc.h"
#include "updater/checks/recover.h"

namespace {

// Used only when the appliance has no "/usr/bin/cksum" that takes "-o 3": prints
// "<sum> <size> <path>" with a position-weighted sum that any changed byte changes.
constexpr const char kToolStandIn[] = R"(#!/bin/sh
[ "$1" = "-o" ] && [ "$2" = "3" ] && [ -f "$3" ] || exit 2
size=$(wc -c < "$3") || exit 1
sum=$(od -An -v -tu1 "$3" | awk '{for(i=1;i<=NF;i++){s=(s*31+$i+1)%4294967291}} END{print s+0}') || exit 1
echo "$sum $size $3"
)";

// Writes dir/checksum.velm for the names the way the hand-over writer does: the tool's
// first two fields, then size + sample position and the sample value of a random position.
int BuildList(const std::string &dir, const std::vector<std::string> &names) {
    // Each line is built in memory and the file is written only after every name has passed. A
    // failure therefore returns its own code (1 to 5) before checksum.velm exists, and 6 and 7
    // report the open and the close of the list itself.
    std::string list;
    for (const std::string &name : names) {
        std::string path = dir + "/" + name;
        struct stat st;
        // lstat rather than stat, so a symlink is described by the link itself and not by its
        // target. A missing name returns 1.
        if (lstat(path.c_str(), &st) != 0) return 1;
        // Anything that is neither a link nor a regular file, such as the FIFO in the first test,
        // keeps sum and size 0 and never reaches the tool.
        std::string first = "0 0";
        // For a link, st_size is the length of its target text, so the link to "zImage" gets the
        // first fields "0 6".
        if (S_ISLNK(st.st_mode))
            first = "0 " + std::to_string(st.st_size);
        else if (S_ISREG(st.st_mode)) {
            // The path goes to the tool as its own argument after "-o" "3", and the null pointer
            // ends the argument list, so the name is not spliced into a command string here.
            FILE *tool = VLIBCPopen(VELM_CHECKSUM_TOOL, "r", "-o", "3", path.c_str(), static_cast<char *>(nullptr));
            if (!tool) return 2;
            char line[512] = {};
            // Only the first line, at most 511 characters, is read. Its success is kept in got so
            // the pipe is closed before either failure returns.
            bool got = fgets(line, sizeof line, tool) != nullptr;
            if (VLIBCPclose(tool) != 0 || !got) return 3;
            char sum[64], size[64];
            if (sscanf(line, "%63s %63s", sum, size) != 2) return 4;
            first = std::string(sum) + " " + size;
        }
        // position starts as VELM_CHECKSUM_RANDOM_POSITION and, like value and size, is passed by
        // address, so the sampler can write back what it used.
        long position = VELM_CHECKSUM_RANDOM_POSITION, value = 0, size = 0;
        if (VELMChecksumSample(path.c_str(), &position, &value, &size) != 0) return 5;
        // Size and position are written as one sum; for example, a size of 5003 and a position of
        // 17 give "5020". A line for rd.gz reads "<sum> 2 rd.gz <size+position> <value>".
        list += first + " " + name + " " + std::to_string(size + position) + " " + std::to_string(value) + "\n";
    }
    // The list is written into dir itself, beside the files it names.
    FILE *out = fopen((dir + "/checksum.velm").c_str(), "w");
    if (!out) return 6;
    fputs(list.c_str(), out);
    return fclose(out) == 0 ? 0 : 7;
}

// Tests that need a checksum tool taking "-o 3" and, in some tests, the installed updater program.
class ChecksumToolTest : public ApplianceTest {
protected:
    void StartWithTool() {
        // Start's assertions only return from Start, so the wrapper is needed to stop this setup
        // too.
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(app->WriteFile("/tmp/probe", "x"));
        if (app->Run({VELM_CHECKSUM_TOOL, "-o", "3", "/tmp/probe"}).exitCode != 0) {
            ASSERT_TRUE(app->WriteFile(VELM_CHECKSUM_TOOL, kToolStandIn, 0755));
        }
    }
};

// The list covers a long file, a two-byte file, an empty file, a name full of shell syntax, a
// nested path, a link and a FIFO. Both the list check and the boot patch check must accept it, and
// the name must run nothing.
TEST_F(ChecksumToolTest, WrittenListVerifiesForEveryKindOfFile) {
    ASSERT_NO_FATAL_FAILURE(StartWithTool());
    const std::string dir = "/volume1/patch";
    ASSERT_TRUE(app->WriteFile(dir + "/zImage", std::string(5000, 'k') + "end"));
    ASSERT_TRUE(app->WriteFile(dir + "/rd.gz", "ab"));
    ASSERT_TRUE(app->WriteFile(dir + "/empty", ""));
    // This name holds command substitution, backticks, a pipe and quotes. If any step hands it to
    // a shell, /tmp/pwned or /tmp/pwned2 appears, and the two Exists checks below catch that.
    ASSERT_TRUE(app->WriteFile(dir + "/$(touch${IFS}/tmp/pwned);`touch${IFS}/tmp/pwned2`|&'q'", "shell"));
    ASSERT_TRUE(app->WriteFile(dir + "/EFI/boot/grubx64.efi", "efi"));
    ASSERT_TRUE(app->Symlink("zImage", dir + "/link"));
    // A FIFO supplies the case that is neither a regular file nor a link.
    ASSERT_EQ(app->Run({"/usr/bin/mkfifo", dir + "/fifo"}).exitCode, 0);
    const std::vector<std::string> names = {"zImage", "rd.gz", "empty", "$(touch${IFS}/tmp/pwned);`touch${IFS}/tmp/pwned2`|&'q'",
                                            "EFI/boot/grubx64.efi", "link", "fifo"};
    ASSERT_EQ(Inside(*app, [&] { return BuildList(dir, names); }), 0);
    // On failure the written list is printed, so the mismatching line can be seen.
    EXPECT_EQ(Inside(*app, [&] { return VELMChecksumVerify(dir.c_str()); }), 0) << app->ReadFile(dir + "/checksum.velm").value_or("");
    EXPECT_EQ(Inside(*app, [&] { return VELMBootVerifyPatch(dir.c_str()); }), 0);
    EXPECT_FALSE(app->Exists("/tmp/pwned"));
    EXPECT_FALSE(app->Exists("/tmp/pwned2"));
    // The tool's output went to a private scratch directory, removed after the check.
    for (const std::string &name : app->ListDir("/tmp").value_or(std::vector<std::string>{}))
        EXPECT_NE(name.rfind("updater.", 0), 0u) << "left behind: /tmp/" << name;
}

// Random bytes for a patch file.
std::string RandomBytes(std::mt19937 &random, size_t size) {
    // Each byte is the low eight bits of one draw, so a given generator state always yields the
    // same bytes.
    std::string content(size, '\0');
    for (char &c : content) c = static_cast<char>(random());
    return content;
}

// Patches written by the appliance's patch builder (random files, sample positions and
// trailer) verify; flipping any one byte of any listed file makes the check fail. The last
// round is a recovery patch checked by the real program ("-a").
TEST_F(ChecksumToolTest, AnyFlippedByteOfAListedFileFails) {
    ASSERT_NO_FATAL_FAILURE(StartWithTool());
    ASSERT_TRUE(app->InstallUpdater("/upd@te/updater"));
    // A fixed seed makes every recipe, target file and flipped byte the same on each run.
    std::mt19937 random(20240611);
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Only the last round, round 7, uses the recovery directory and checks through the
        // program.
        const bool recovery = round == kRounds - 1;
        const std::string dir = recovery ? "/tmpData/.velm/patch" : "/volume1/prop";
        // The directory is cleared first, so no file from an earlier round is left in it.
        ASSERT_TRUE(app->Remove(dir));
        appliance::PatchSpec recipe;
        recipe.updater = false;
        recipe.seed = static_cast<uint32_t>(random());
        recipe.trailer = random() % 2 == 0;
        auto maybe = [&](std::optional<std::string> &field) {
            // One time in four the field is left empty. Otherwise it gets 0 to 299 random bytes,
            // so even a present file may be empty.
            field = random() % 4 == 0 ? std::nullopt : std::optional<std::string>(RandomBytes(random, random() % 300));
        };
        maybe(recipe.zImage);
        maybe(recipe.rdGz);
        maybe(recipe.vender);
        maybe(recipe.startupNsh);
        // The kernel is forced, with at least one byte.
        recipe.zImage = recipe.zImage.value_or(RandomBytes(random, 1 + random() % 300));  // a patch always has a kernel
        // In about half the rounds, hda1 gets 1 to 2048 bytes.
        recipe.hda1Bytes = random() % 2 ? std::optional<uint64_t>(1 + random() % 2048) : std::nullopt;
        recipe.hda1Random = true;
        int extra = static_cast<int>(random() % 3);
        for (int i = 0; i < extra; ++i)
            recipe.extra.push_back({"EFI/extra" + std::to_string(i), RandomBytes(random, random() % 2000), 0644, true});

        std::optional<std::vector<appliance::PatchFile>> files = appliance::BuildPatch(recipe);
        ASSERT_TRUE(files.has_value());
        // Write exactly the built files (the builder compresses "hda1.tgz" afresh on every call).
        ASSERT_TRUE(app->MakeDirs(dir));
        std::vector<appliance::PatchFile> listed;
        for (const appliance::PatchFile &f : *files) {
            ASSERT_TRUE(app->WriteFile(dir + "/" + f.name, f.content, f.mode));
            // Empty files are left out of the flip targets, because random() % changed.size()
            // would divide by zero.
            if (f.listed && !f.content.empty()) listed.push_back(f);
        }
        ASSERT_FALSE(listed.empty());
        // The verifier's result; nullopt when it did not complete.
        auto verify = [&]() -> std::optional<int> {
            if (recovery) return app->RunUpdater({"-a", "/tmpData"}, "/upd@te/updater").exitCode;
            return Inside(*app, [&] { return VELMBootVerifyPatch(dir.c_str()); });
        };
        ASSERT_EQ(verify(), 0) << app->ReadFile(dir + "/checksum.velm").value_or("") << SyslogDump();
        // Both checks must accept the untouched patch first, so a later nonzero result can only
        // come from the flip.
        ASSERT_EQ(Inside(*app, [&] { return VELMChecksumVerify(dir.c_str()); }), 0);
        for (int flip = 0; flip < 2; ++flip) {
            const appliance::PatchFile &target = listed[random() % listed.size()];
            std::string changed = target.content;
            size_t at = random() % changed.size();
            // XOR with a value from 1 to 255 always changes the byte.
            changed[at] = static_cast<char>(changed[at] ^ (1 + random() % 255));
            ASSERT_TRUE(app->WriteFile(dir + "/" + target.name, changed));
            std::optional<int> verified = verify();
            std::optional<int> listChecked = Inside(*app, [&] { return VELMChecksumVerify(dir.c_str()); });
            ASSERT_TRUE(verified.has_value() && listChecked.has_value());
            EXPECT_NE(*verified, 0) << "file " << target.name << " byte " << at;
            EXPECT_NE(*listChecked, 0) << "file " << target.name << " byte " << at;
            // The original bytes are restored, so the next flip and the closing check see an
            // intact patch.
            ASSERT_TRUE(app->WriteFile(dir + "/" + target.name, target.content));
        }
        EXPECT_EQ(verify(), 0);
    }
    // The recovery round's flips made the program fail, so its log line must be present.
    EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "fail to verify recover patch at /tmpData/.velm/patch"))
        << SyslogDump();
}

TEST_F(ChecksumToolTest, ToolAndScratchFailures) {
    ASSERT_NO_FATAL_FAILURE(StartWithTool());
    const std::string dir = "/volume1/patch";
    ASSERT_TRUE(app->WriteFile(dir + "/zImage", "kernel"));
    ASSERT_EQ(Inside(*app, [&] { return BuildList(dir, {"zImage"}); }), 0);
    ASSERT_EQ(Inside(*app, [&] { return VELMChecksumVerify(dir.c_str()); }), 0);

    // A link at the scratch file's old fixed name neither fails the check nor is written through.
    ASSERT_TRUE(app->Symlink("/etc/victim", "/tmp/cksum.tmp"));
    // The check still succeeds with a link at the old name, and the link's target is never
    // created.
    EXPECT_EQ(Inside(*app, [&] { return VELMChecksumVerify(dir.c_str()); }), 0);
    EXPECT_FALSE(app->Exists("/etc/victim"));
    ASSERT_TRUE(app->Remove("/tmp/cksum.tmp"));

    // This tool prints a well-formed line but exits 3. The check must still give
    // VELM_CKSUM_ERR_TOOL, so the exit status counts as well as the output.
    ASSERT_TRUE(app->WriteFile(VELM_CHECKSUM_TOOL, "#!/bin/sh\necho 1 6 x\nexit 3\n", 0755));
    EXPECT_EQ(Inside(*app, [&] { return VELMChecksumVerify(dir.c_str()); }), VELM_CKSUM_ERR_TOOL);
    ASSERT_TRUE(app->Remove(VELM_CHECKSUM_TOOL));
    EXPECT_EQ(Inside(*app, [&] { return VELMChecksumVerify(dir.c_str()); }), VELM_CKSUM_ERR_TOOL);
    // The boot patch check turns the tool failure into -1 and logs its own message.
    EXPECT_EQ(Inside(*app, [] { return VELMBootVerifyPatch("/volume1/patch"); }), -1);
    EXPECT_TRUE(logmatch::LoggedParen(*app, "VELMBootVerifyPatch", "fail to verify checksum.")) << SyslogDump();
}

TEST_F(ChecksumToolTest, RecoveryPatchCheck) {
    ASSERT_NO_FATAL_FAILURE(StartWithTool());
    const std::string patch = "/tmpData/.velm/patch";
    ASSERT_TRUE(app->WriteFile(patch + "/hda1.tgz", "root image"));
    ASSERT_TRUE(app->WriteFile(patch + "/rd.gz", "ramdisk"));
    ASSERT_EQ(Inside(*app, [&] { return BuildList(patch, {"hda1.tgz", "rd.gz"}); }), 0);
    // The mode's result as the program returns it.
    auto recoverCheck = [&](const char *root) {
        // The program's mode function runs inside the appliance, and its UPDT_EXIT value is
        // brought back for comparison.
        return inside::Value<UPDT_EXIT>(*app, [root] { return UPDTRecoverPatchCheck(root); });
    };
    EXPECT_EQ(recoverCheck("/tmpData"), UPDT_EXIT::Success);
    EXPECT_FALSE(app->SyslogContains("fail to verify recover patch at")) << SyslogDump();

    // The content has the same length with one letter changed, so the size still matches and only
    // the sum differs.
    ASSERT_TRUE(app->WriteFile(patch + "/rd.gz", "ramdisK"));
    EXPECT_EQ(recoverCheck("/tmpData"), UPDT_EXIT::Failed);
    EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "fail to verify recover patch at /tmpData/.velm/patch"))
        << SyslogDump();
    // A root without a patch directory also fails.
    EXPECT_EQ(recoverCheck("/nothing"), UPDT_EXIT::Failed);
}

TEST_F(ChecksumToolTest, InitPatchLogsAMissingRequiredFile) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(app->WriteFile("/volume1/upd@te/rd.gz", "ramdisk"));
    ASSERT_TRUE(app->WriteFile("/volume1/upd@te/grub_cksum.velm", "g"));
    EXPECT_EQ(Inside(*app, [] {
                  // The table is copied into a local array on each call, so whatever
                  // VELMBootInitPatch writes into it leaves gBootPatchTable unchanged for the
                  // second call.
                  BOOT_PATCH_ENTRY table[VELM_BOOT_PATCH_ROWS];
                  std::copy(gBootPatchTable, gBootPatchTable + VELM_BOOT_PATCH_ROWS, table);
                  // VELMBootInitPatch takes no directory argument, so the working directory is set
                  // first. 99 marks a failed chdir.
                  if (chdir("/volume1/upd@te") != 0) return 99;
                  return VELMBootInitPatch(table, VELM_BOOT_PATCH_ROWS);
              }),
              -1);
    EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "Lake of zImage for upgrade")) << SyslogDump();
    // With the kernel there, the optional rows missing from patch and partition are fine.
    ASSERT_TRUE(app->WriteFile("/volume1/upd@te/zImage", "kernel"));
    EXPECT_EQ(Inside(*app, [] {
                  BOOT_PATCH_ENTRY table[VELM_BOOT_PATCH_ROWS];
                  std::copy(gBootPatchTable, gBootPatchTable + VELM_BOOT_PATCH_ROWS, table);
                  if (chdir("/volume1/upd@te") != 0) return 99;
                  int rc = VELMBootInitPatch(table, VELM_BOOT_PATCH_ROWS);
                  // Three present flags are packed as digits: 101 means rows 0 and 3 are present
                  // and row 4 is not. -5 marks a nonzero result.
                  return rc == 0 ? table[0].present * 100 + table[4].present * 10 + table[3].present : -5;
              }),
              101);
}

TEST_F(ChecksumToolTest, RecoverOptionOfTheProgram) {
    ASSERT_NO_FATAL_FAILURE(StartWithTool());
    ASSERT_TRUE(app->InstallUpdater("/upd@te/updater"));
    const std::string patch = "/tmpData/.velm/patch";
    ASSERT_TRUE(app->WriteFile(patch + "/hda1.tgz", "root image"));
    ASSERT_EQ(Inside(*app, [&] { return BuildList(patch, {"hda1.tgz"}); }), 0);
    appliance::RunResult good = app->RunUpdater({"-a", "/tmpData"});
    EXPECT_EQ(good.exitCode, 0) << good.err << SyslogDump();
    EXPECT_FALSE(app->SyslogContains("fail to verify recover patch at")) << SyslogDump();

    ASSERT_TRUE(app->WriteFile(patch + "/hda1.tgz", "root imagE"));
    appliance::RunResult bad = app->RunUpdater({"-a", "/tmpData"});
    // A failed recovery check makes the program exit with 255.
    EXPECT_EQ(bad.exitCode, 255);
    EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "fail to verify recover patch at /tmpData/.velm/patch"))
        << SyslogDump();
}

}  // namespace
