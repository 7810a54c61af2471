// The factory partition update inside the simulated appliance: which items a
// build, boot loader version and model call for, what lands on the partition
// with which checksum lines, verification, retries, the stop flag of a group
// update, the group update's special copy and the "-f" mode of the updater.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "inside_value.h"
#include "installed.h"
#include "support/log_match.h"
#include "patch.h"
#include "contract/exitcodes.h"
#include "platform/boot/bootlock.h"
#include "updater/boot/factory.h"

namespace {

using appliance::SyslogLine;

constexpr const char kPatchDir[] = "/upd@te";
constexpr const char kFactory[] = "/dev/velmboot1";
constexpr const char kHwVersion[] = "/proc/sys/kernel/velm_hw_version";
constexpr const char kGrub3[] = "GRUB_VERSION=\"3\"\n";
constexpr const char kGrub4[] = "GRUB_VERSION=\"4\"\n";

// Writes (or removes, for nullopt) a file on the factory partition; run inside.
bool SetPartitionFile(const std::string &name, const std::optional<std::string> &content) {
    BootMountGuard mount(BootMountGuard::Partition::Factory);
    if (!mount.mounted()) return false;
    const std::string path = std::string("/tmp/bootmnt/") + name;
    bool done;
    if (content) {
        FILE *f = fopen(path.c_str(), "w");
        done = f && fwrite(content->data(), 1, content->size(), f) == content->size();
        if (f) done = fclose(f) == 0 && done;
    } else {
        done = unlink(path.c_str()) == 0 || errno == ENOENT;
    }
    return done;
}

bool SetPartitionGrubVer(const std::optional<std::string> &content) { return SetPartitionFile("GRUB_VER", content); }

// Every line of `list` that names `name`.
std::string LinesNaming(const std::string &list, const std::string &name) {
    std::istringstream in(list);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find(name) != std::string::npos) out += line + "\n";
    return out;
}

// What VELMFactoryUpdate returned and the stop flag it set, as one value.
struct FactoryOutcome {
    int result;
    int stop;
    bool operator==(const FactoryOutcome &) const = default;
};
[[maybe_unused]] void PrintTo(const FactoryOutcome &o, std::ostream *os) {
    *os << "{result " << o.result << ", stop " << o.stop << "}";
}
constexpr int kNotCalled = -99;

// A mask that VELMFactoryInstallPatch never returns: the preparation inside failed.
constexpr int kSetupFailed = -1000;

// An install followed by the verification of what it installed.
struct InstallAndVerify {
    int mask;
    int verified;
    bool operator==(const InstallAndVerify &) const = default;
};
[[maybe_unused]] void PrintTo(const InstallAndVerify &o, std::ostream *os) {
    *os << "{mask " << o.mask << ", verified " << o.verified << "}";
}

// VELMFactoryVerifyPatch's results for the masks 1, 2, 4 and 3, after each spoiled file,
// and for the mask 0.
struct VerifyByMask {
    int afterLoaderSpoiled[4];
    int afterUpdaterSpoiled[4];
    int zeroMask;
    bool operator==(const VerifyByMask &) const = default;
};
[[maybe_unused]] void PrintTo(const VerifyByMask &o, std::ostream *os) {
    for (const int *row : {o.afterLoaderSpoiled, o.afterUpdaterSpoiled}) {
        for (int i = 0; i < 4; ++i) *os << row[i] << " ";
        *os << "| ";
    }
    *os << o.zeroMask;
}

class FactoryTest : public ApplianceTest {
protected:
    FactoryTest() {
        // Only the factory partition is needed: no volume, boot partition or disk.
        config = appliance::InstalledSystem();
        config.volumes.clear();
        config.bootPartition.reset();
        config.disk.reset();
    }

    // The patch of the installed system's next release, without root image and BIOS.
    static appliance::PatchSpec Patch() {
        appliance::PatchSpec recipe = appliance::MatchingPatch();
        recipe.hda1Bytes.reset();
        recipe.biosRom.reset();
        recipe.updater = false;
        recipe.texts.clear();
        return recipe;
    }

    void WritePatch(const appliance::PatchSpec &recipe) {
        ASSERT_TRUE(app->Remove(kPatchDir));
        ASSERT_TRUE(appliance::WritePatch(*app, kPatchDir, recipe));
    }

    void SetBuild(std::optional<int> build) {
        ASSERT_TRUE(app->WriteFile("/etc.defaults/VERSION",
                                   build ? "majorversion=\"6\"\nbuildnumber=\"" + std::to_string(*build) + "\"\n"
                                         : std::string("majorversion=\"6\"\n")));
    }

    void SetModel(std::optional<std::string> hw) {
        if (hw)
            ASSERT_TRUE(app->WriteFile(kHwVersion, *hw, 0444));
        else
            ASSERT_TRUE(app->Remove(kHwVersion));
    }

    // Runs fn inside with the patch directory as the working directory, as the updater
    // runs the factory update; what it returned, or `failed` when it could not run.
    template <typename T>
    T InPatchDir(const std::function<T()> &fn, T failed) {
        std::optional<T> r = inside::Value<T>(*app, [&] { return chdir(kPatchDir) == 0 ? fn() : failed; });
        EXPECT_TRUE(r.has_value()) << "the callable did not complete";
        return r.value_or(failed);
    }

    // Runs VELMFactoryUpdate for a group update inside, from the patch directory.
    FactoryOutcome GroupUpdate() {
        return InPatchDir<FactoryOutcome>(
            [] {
                FactoryOutcome o{kNotCalled, 7};
                o.result = VELMFactoryUpdate(kPatchDir, true, &o.stop);
                return o;
            },
            FactoryOutcome{kNotCalled, kNotCalled});
    }

    std::string Partition(const std::string &path) { return app->ReadPartitionFile(kFactory, path).value_or("<missing>"); }

    std::string PatchLines(const std::string &name) {
        return LinesNaming(app->ReadFile(std::string(kPatchDir) + "/checksum.velm").value_or(""), name);
    }

    // Syslog messages logged after the first `from` lines.
    std::vector<SyslogLine> SyslogSince(size_t from) {
        std::vector<SyslogLine> all = app->Syslog();
        return std::vector<SyslogLine>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    }

    static int Count(const std::vector<SyslogLine> &lines, int priority, const std::string &text) {
        int n = 0;
        for (const SyslogLine &l : lines)
            if (l.priority == priority && logmatch::HasPrefixAndText(l.message, "updater.c", false, text)) ++n;
        return n;
    }

    // Replaces "cp" by a wrapper that logs its arguments to "/tmp/cp.log" and exits 1
    // when one of them is a line of "/tmp/cp.fail"; otherwise it runs the real one.
    void WrapCopy() {
        ASSERT_EQ(app->Run({"/bin/cp", "/bin/cp", "/bin/cp.real"}).exitCode, 0);
        ASSERT_TRUE(app->WriteFile("/bin/cp",
                                   "#!/bin/sh\n"
                                   "printf '%s\\n' \"$*\" >> /tmp/cp.log\n"
                                   "if [ -f /tmp/cp.fail ]; then\n"
                                   "  for a in \"$@\"; do grep -qxF -- \"$a\" /tmp/cp.fail && exit 1; done\n"
                                   "fi\n"
                                   "exec /bin/cp.real \"$@\"\n",
                                   0755));
    }

    // The install-flag writes are whole "1" "0" pairs.
    void ExpectBalancedFlagWrites() {
        std::string writes = app->InstallFlagWrites();
        EXPECT_FALSE(writes.empty());
        std::string pairs;
        for (size_t i = 0; i < writes.size() / 2; ++i) pairs += "10";
        EXPECT_EQ(writes, pairs);
    }
};

// One row of the decision table: the running system, the patch and the partition's "GRUB_VER".
struct DecisionCase {
    const char *label;
    std::optional<int> build;
    std::optional<std::string> hw;
    std::optional<std::string> oldGrub;  // partition's "GRUB_VER"; nullopt: absent
    std::optional<std::string> newGrub;  // patch's "GRUB_VER"; nullopt: absent
    bool loader, startup, flashUpdater;  // the patch holds the file
    int mask;
    const char *message;                 // logged in this case when set
};

TEST_F(FactoryTest, InstallDecidesByBuildVersionAndModel) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string vs = "VS100\n", qn417 = "QN417+\n";
    const DecisionCase cases[] = {
        {"newer boot loader", 5600, vs, kGrub3, kGrub4, true, true, true, 1, nullptr},
        {"same boot loader", 5600, vs, kGrub4, kGrub4, true, true, true, 0, nullptr},
        {"build 5598 takes the loader", 5598, vs, kGrub4, kGrub4, true, true, true, 1, nullptr},
        {"build 5599 does not", 5599, vs, kGrub4, kGrub4, true, true, true, 0, nullptr},
        {"old version 0 counts as 9999", 5600, vs, "GRUB_VERSION=0\n", kGrub4, true, true, true, 0, nullptr},
        {"old version 100 counts as 9999", 5600, vs, "GRUB_VERSION=100\n", kGrub4, true, true, true, 0, nullptr},
        {"old version unreadable: taken as missing", 5600, vs, "OTHER=1\n", kGrub4, true, true, true, 0,
         "GRUB version file /tmp/bootmnt/GRUB_VER holds no version, taken as missing"},
        {"new version 0 counts as -1", 5600, vs, kGrub3, "GRUB_VERSION=0\n", true, true, true, 0, nullptr},
        {"new version 100 counts as -1", 5600, vs, kGrub3, "GRUB_VERSION=100\n", true, true, true, 0, nullptr},
        {"99 above 98", 5600, vs, "GRUB_VERSION=98\n", "GRUB_VERSION=99\n", true, true, true, 1, nullptr},
        {"build 2000, other model", 2000, vs, kGrub4, kGrub4, true, true, true, 3, nullptr},
        {"build 2215 QN417+", 2215, qn417, kGrub4, kGrub4, true, true, true, 7, nullptr},
        {"build 2216 QN417+", 2216, qn417, kGrub4, kGrub4, true, true, true, 5, nullptr},
        {"build 3760 QN417vx+", 3760, "QN417vx+\n", kGrub4, kGrub4, true, true, true, 5, nullptr},
        {"build 3761 QN6630+", 3761, "QN6630+\n", kGrub4, kGrub4, true, true, true, 1, nullptr},
        {"QN6630vx+", 3000, "QN6630vx+\n", kGrub4, kGrub4, true, true, true, 5, nullptr},
        {"longer name after QN417+", 3000, "QN417+ Pro\n", kGrub4, kGrub4, true, true, true, 5, nullptr},
        {"name without line end", 3000, "QN417+", kGrub4, kGrub4, true, true, true, 5, nullptr},
        {"QN417 without plus", 3000, "QN417\n", kGrub4, kGrub4, true, true, true, 1, nullptr},
        {"lower case name", 3000, "qn417+\n", kGrub4, kGrub4, true, true, true, 1, nullptr},
        {"no loader in patch", 5600, vs, kGrub3, kGrub4, false, true, true, 0, "GRUB upgrade needed file does not exist"},
        {"no loader, old build", 5000, vs, kGrub3, kGrub4, false, true, true, -1, "Failed to get checksum, Error[1]"},
        {"no start-up script", 2000, qn417, kGrub4, kGrub4, true, false, true, 5,
         "Efi startup script upgrade needed file does not exist"},
        {"no flash-image updater", 2000, qn417, kGrub4, kGrub4, true, true, false, 3,
         "Flash-image-updater upgrade needed file does not exist"},
        {"partition lacks GRUB_VER", 5600, vs, std::nullopt, kGrub4, true, true, true, 0,
         "GRUB version file /tmp/bootmnt/GRUB_VER does not exist"},
        {"neither has GRUB_VER", 5600, vs, std::nullopt, std::nullopt, true, true, true, 0,
         "new GRUB version file does not exist"},
        {"neither has GRUB_VER, old build", 5000, vs, std::nullopt, std::nullopt, true, true, true, 1, nullptr},
        {"patch lacks GRUB_VER", 5600, vs, kGrub3, std::nullopt, true, true, true, 0, "GRUB version file does not exist"},
        {"no build number", std::nullopt, vs, kGrub3, kGrub4, true, true, true, 0, "Failed to get build number"},
        {"no hardware version", 2000, std::nullopt, kGrub3, kGrub4, true, true, true, 0, "Failed to get HW version"},
    };
    for (const DecisionCase &c : cases) {
        SCOPED_TRACE(c.label);
        appliance::PatchSpec recipe = Patch();
        if (!c.loader) recipe.bootLoaderEfi.reset();
        if (!c.startup) recipe.startupNsh.reset();
        if (!c.flashUpdater) recipe.fvUpdateSpiEfi.reset();
        recipe.grubVer = c.newGrub;
        ASSERT_NO_FATAL_FAILURE(WritePatch(recipe));
        ASSERT_NO_FATAL_FAILURE(SetBuild(c.build));
        ASSERT_NO_FATAL_FAILURE(SetModel(c.hw));
        size_t before = app->Syslog().size();
        EXPECT_EQ(InPatchDir<int>(
                      [&] { return SetPartitionGrubVer(c.oldGrub) ? VELMFactoryInstallPatch(kPatchDir) : kSetupFailed; },
                      kSetupFailed),
                  c.mask);
        if (c.message) { EXPECT_EQ(Count(SyslogSince(before), 3, c.message), 1) << SyslogDump(); }
        if (!c.oldGrub) { EXPECT_EQ(Partition("GRUB_VER"), c.newGrub.value_or("<missing>")); }
    }
    ExpectBalancedFlagWrites();
}

// What a cut while the boot loader, its list or the version record was written leaves
// (after the FAT check truncated the torn file): a boot loader that does not verify is
// installed again whatever the versions say, and a version record without a version is
// replaced by the patch's, as a missing one is.
TEST_F(FactoryTest, TornBootLoaderOrVersionRecordIsHandled) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(WritePatch(Patch()));
    ASSERT_NO_FATAL_FAILURE(SetBuild(5600));
    struct TornCase {
        const char *label;
        const char *file;  // below the partition's root
        std::string content;
        int mask;
        const char *message;
    };
    const TornCase cases[] = {
        {"loader of zeros", "EFI/boot/VelmBootLoader.efi", std::string(4, '\0'), 1,
         "boot loader in /tmp/bootmnt/EFI/boot/ does not verify, it is installed again"},
        {"empty loader list", "EFI/boot/checksum.velm", "", 1,
         "boot loader in /tmp/bootmnt/EFI/boot/ does not verify, it is installed again"},
        {"empty version record", "GRUB_VER", "", 0, "GRUB version file /tmp/bootmnt/GRUB_VER holds no version, taken as missing"},
    };
    for (const TornCase &c : cases) {
        SCOPED_TRACE(c.label);
        size_t before = app->Syslog().size();
        EXPECT_EQ(InPatchDir<int>(
                      [&] {
                          // Versions equal: by version alone nothing would be installed.
                          if (!SetPartitionGrubVer(kGrub4) || !SetPartitionFile(c.file, c.content)) return kSetupFailed;
                          return VELMFactoryInstallPatch(kPatchDir);
                      },
                      kSetupFailed),
                  c.mask);
        EXPECT_EQ(Count(SyslogSince(before), 3, c.message), 1) << SyslogDump();
        EXPECT_EQ(Partition("EFI/boot/VelmBootLoader.efi"), *Patch().bootLoaderEfi);
        EXPECT_EQ(Partition("EFI/boot/checksum.velm"), PatchLines("VelmBootLoader.efi"));
        EXPECT_EQ(Partition("GRUB_VER"), kGrub4);
    }
    ExpectBalancedFlagWrites();
}

TEST_F(FactoryTest, InstalledItemsCarryTheirLinesAndVerify) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(WritePatch(Patch()));
    ASSERT_NO_FATAL_FAILURE(SetBuild(2000));
    ASSERT_NO_FATAL_FAILURE(SetModel("QN417+\n"));
    EXPECT_EQ(InPatchDir<InstallAndVerify>(
                  [] {
                      int mask = VELMFactoryInstallPatch(kPatchDir);
                      BootMountGuard mount(BootMountGuard::Partition::Factory);
                      if (!mount.mounted()) return InstallAndVerify{mask, kSetupFailed};
                      return InstallAndVerify{mask, VELMFactoryVerifyPatch(mask)};
                  },
                  InstallAndVerify{kSetupFailed, kSetupFailed}),
              (InstallAndVerify{7, 0}));
    const appliance::PatchSpec recipe = Patch();
    EXPECT_EQ(Partition("EFI/boot/VelmBootLoader.efi"), *recipe.bootLoaderEfi);
    EXPECT_EQ(Partition("startup.nsh"), *recipe.startupNsh);
    EXPECT_EQ(Partition("FvUpdateSpi.efi"), *recipe.fvUpdateSpiEfi);
    EXPECT_EQ(Partition("GRUB_VER"), *recipe.grubVer);
    EXPECT_EQ(Partition("EFI/boot/checksum.velm"), PatchLines("VelmBootLoader.efi"));
    EXPECT_EQ(Partition("checksum.velm"), PatchLines("startup.nsh") + PatchLines("FvUpdateSpi.efi"));
    EXPECT_NE(PatchLines("FvUpdateSpi.efi"), "");

    // A later build takes only the flash-image updater: the top-level list then holds only its line.
    ASSERT_NO_FATAL_FAILURE(SetBuild(3000));
    EXPECT_EQ(InPatchDir<int>([] { return VELMFactoryInstallPatch(kPatchDir); }, kSetupFailed), 5);
    EXPECT_EQ(Partition("checksum.velm"), PatchLines("FvUpdateSpi.efi"));
    ExpectBalancedFlagWrites();
}

TEST_F(FactoryTest, VerifyChecksOnlyWhatTheMaskNames) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(WritePatch(Patch()));
    ASSERT_NO_FATAL_FAILURE(SetBuild(2000));
    ASSERT_NO_FATAL_FAILURE(SetModel("QN417+\n"));
    // Installs everything, then spoils one file at a time and verifies each mask.
    const VerifyByMask setupFailed{{kSetupFailed}, {kSetupFailed}, kSetupFailed};
    EXPECT_EQ(InPatchDir<VerifyByMask>(
                  [&] {
                      if (VELMFactoryInstallPatch(kPatchDir) != 7) return setupFailed;
                      VerifyByMask v{};
                      const std::pair<const char *, int(*)[4]> spoiled[] = {
                          {"/tmp/bootmnt/EFI/boot/VelmBootLoader.efi", &v.afterLoaderSpoiled},
                          {"/tmp/bootmnt/FvUpdateSpi.efi", &v.afterUpdaterSpoiled}};
                      for (const auto &[path, results] : spoiled) {
                          BootMountGuard mount(BootMountGuard::Partition::Factory);
                          FILE *f = mount.mounted() ? fopen(path, "w") : nullptr;
                          if (!f) return setupFailed;
                          fputs("spoiled\n", f);
                          fclose(f);
                          int i = 0;
                          for (int mask : {1, 2, 4, 3}) (*results)[i++] = VELMFactoryVerifyPatch(mask);
                      }
                      BootMountGuard mount(BootMountGuard::Partition::Factory);
                      if (!mount.mounted()) return setupFailed;
                      v.zeroMask = VELMFactoryVerifyPatch(0);
                      return v;
                  },
                  setupFailed),
              (VerifyByMask{{-1, 0, 0, -1}, {-1, -1, -1, -1}, -1}));
    EXPECT_TRUE(logmatch::LoggedParen(*app, "VELMFactoryVerifyPatch", "invalid parameters.")) << SyslogDump();
    EXPECT_TRUE(logmatch::LoggedParen(*app, "VELMFactoryVerifyPatch", "fail to verify checksum.")) << SyslogDump();
}

// One failing copy during a full install (build 2000, QN417+).
struct CopyFailureCase {
    const char *failingArgument;
    int mask;
    const char *message;
    const char *topLevelLines;  // names whose patch lines form the top-level list afterwards ("": no list)
};

// A failed copy of an item or a list fails the call; later items are still tried.
TEST_F(FactoryTest, FailedCopiesFailTheCallAndLaterItemsStillTried) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(WrapCopy());
    ASSERT_NO_FATAL_FAILURE(WritePatch(Patch()));
    ASSERT_NO_FATAL_FAILURE(SetBuild(2000));
    ASSERT_NO_FATAL_FAILURE(SetModel("QN417+\n"));
    const CopyFailureCase cases[] = {
        // The top-level list holds the lines of every item installed in the call, even
        // when the boot loader before them failed.
        {"VelmBootLoader.efi", -1, "Failed to update GRUB, Error[1]", "startup.nsh FvUpdateSpi.efi"},
        {"/tmp/bootmnt/EFI/boot/checksum.velm", -1, "Failed to update checksum, Error[1]",
         "startup.nsh FvUpdateSpi.efi"},
        {"startup.nsh", -1, "Failed to update EFI startup script, Error[1]", "FvUpdateSpi.efi"},
        {"FvUpdateSpi.efi", -1, "Failed to update flash image updater, Error[1]", "startup.nsh"},
        {"/tmp/bootmnt/checksum.velm", -1, "Failed to update checksum, Error[1]", ""},
    };
    for (const CopyFailureCase &c : cases) {
        SCOPED_TRACE(c.failingArgument);
        ASSERT_TRUE(app->WriteFile("/tmp/cp.fail", std::string(c.failingArgument) + "\n"));
        ASSERT_TRUE(app->WriteFile("/tmp/cp.log", ""));
        size_t before = app->Syslog().size();
        EXPECT_EQ(InPatchDir<int>(
                      [] {
                          // The top-level list is written fresh in every case.
                          {
                              BootMountGuard mount(BootMountGuard::Partition::Factory);
                              if (!mount.mounted()) return kSetupFailed;
                              unlink("/tmp/bootmnt/checksum.velm");
                          }
                          return VELMFactoryInstallPatch(kPatchDir);
                      },
                      kSetupFailed),
                  c.mask);
        EXPECT_GE(Count(SyslogSince(before), 3, c.message), 1) << SyslogDump();
        // Every item was still copied (or tried).
        std::string log = app->ReadFile("/tmp/cp.log").value_or("");
        for (const char *item : {"-af VelmBootLoader.efi /tmp/bootmnt/EFI/boot/", "-af startup.nsh /tmp/bootmnt/",
                                 "-af FvUpdateSpi.efi /tmp/bootmnt/"})
            EXPECT_NE(log.find(item), std::string::npos) << item << "\n" << log;
        std::string expected;
        std::istringstream names(c.topLevelLines);
        for (std::string name; names >> name;) expected += PatchLines(name);
        EXPECT_EQ(Partition("checksum.velm"), expected.empty() ? "<missing>" : expected);
    }
    ExpectBalancedFlagWrites();
}

TEST_F(FactoryTest, FactoryModeInstallsVerifiesAndFindsNothingTheSecondTime) {
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::PatchSpec recipe = Patch();
    recipe.updater = true;
    ASSERT_NO_FATAL_FAILURE(WritePatch(recipe));
    // A VS100 on build 5600 with boot loader version 3; the patch brings 4.
    ASSERT_NO_FATAL_FAILURE(SetBuild(5600));
    // The first run names the patch directory relative to where it starts.
    appliance::RunResult first = app->RunUpdater({"-f", kPatchDir + 1}, std::string(kPatchDir) + "/updater", "/");
    EXPECT_EQ(first.exitCode, 0) << first.err << SyslogDump();
    EXPECT_EQ(Partition("EFI/boot/VelmBootLoader.efi"), *recipe.bootLoaderEfi);
    EXPECT_EQ(Partition("EFI/boot/checksum.velm"), PatchLines("VelmBootLoader.efi"));
    EXPECT_EQ(Partition("GRUB_VER"), kGrub4);
    // Read version, install, verify: three mounts, each given back.
    EXPECT_EQ(app->InstallFlagWrites(), "101010");
    EXPECT_FALSE(app->Exists("/tmp/update.progress"));

    appliance::RunResult second = app->RunUpdater({"-f", kPatchDir}, std::string(kPatchDir) + "/updater", "/");
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(app->InstallFlagWrites(), "1010101010") << SyslogDump();
    EXPECT_FALSE(logmatch::Logged(*app, "updater.c", "failed to verify images")) << SyslogDump();
}

// The "-f" mode when every attempt, or the first one, goes wrong.
struct RetryCase {
    const char *label;
    int build;
    bool spoilLoader;     // the patch's loader no longer matches its line
    bool dropLoader;      // the patch has no loader
    bool bigLoader;       // the patch's loader is larger than the factory partition's free space
    bool unmountable;     // the factory partition's boot sector is zeroed: it does not mount
    int exitCode;
    int verifyFailures;   // "failed to verify images, retry N"
    int installFailures;  // "failed to update factory partition, retry N" at LOG_INFO
};

TEST_F(FactoryTest, FactoryModeRetriesFiveTimesAndReportsFailure) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const RetryCase cases[] = {
        // Build 5000 installs the loader on every attempt; it never verifies.
        {"verification fails", 5000, true, false, false, false, 21, 5, 0},
        // The loader's line cannot be selected: every attempt fails before copying.
        {"install fails", 5000, false, true, false, false, 255, 0, 5},
        // Version 3 -> 4 at build 5600: after the failed first attempt the version is
        // recorded, but the loader that does not verify is installed again each time.
        {"loader that does not verify, by version", 5600, true, false, false, false, 21, 5, 0},
        // Version 3 -> 4: the copy of the loader fails on every attempt (the device is full).
        {"loader copy fails", 5600, false, false, true, false, 255, 0, 5},
        // The partition does not mount (a device that fails to read): a failed install every
        // time, never "nothing to do". Last: it leaves the partition unusable.
        {"factory partition does not mount", 5600, false, false, false, true, 255, 0, 5},
    };
    for (const RetryCase &c : cases) {
        SCOPED_TRACE(c.label);
        appliance::PatchSpec recipe = Patch();
        recipe.updater = true;
        if (c.dropLoader) recipe.bootLoaderEfi.reset();
        if (c.bigLoader) recipe.bootLoaderEfi = std::string(9 * 1024 * 1024, 'L');
        ASSERT_NO_FATAL_FAILURE(WritePatch(recipe));
        if (c.spoilLoader) { ASSERT_TRUE(app->WriteFile(std::string(kPatchDir) + "/VelmBootLoader.efi", "other loader\n")); }
        ASSERT_NO_FATAL_FAILURE(SetBuild(c.build));
        ASSERT_TRUE(InPatchDir<bool>([] { return SetPartitionGrubVer(kGrub3); }, false));
        if (c.unmountable) {
            ASSERT_EQ(app->Run({"/bin/dd", "if=/dev/zero", "of=/dev/velmboot1", "bs=512", "count=1", "conv=notrunc"}).exitCode, 0);
        }
        size_t before = app->Syslog().size();
        appliance::RunResult r = app->RunUpdater({"-f", kPatchDir}, std::string(kPatchDir) + "/updater", "/");
        EXPECT_EQ(r.exitCode, c.exitCode) << SyslogDump();
        std::vector<SyslogLine> lines = SyslogSince(before);
        EXPECT_EQ(Count(lines, 3, "failed to verify images, retry "), c.verifyFailures) << SyslogDump();
        EXPECT_EQ(Count(lines, 6, "failed to update factory partition, retry "), c.installFailures) << SyslogDump();
        if (c.installFailures) { EXPECT_EQ(Count(lines, 6, "failed to update factory partition, retry 4"), 1); }
        if (c.verifyFailures == 5) { EXPECT_EQ(Count(lines, 3, "failed to verify images, retry 4"), 1); }
        // A loader that was not installed leaves the old version record.
        if (c.unmountable) { EXPECT_GE(Count(lines, 3, "Failed to mount factory partition"), 5) << SyslogDump(); }
        if (c.bigLoader) {
            EXPECT_EQ(Count(lines, 3, "Failed to update GRUB, Error[1]"), 5) << SyslogDump();
            EXPECT_EQ(Partition("GRUB_VER"), kGrub3);
        }
    }
    ExpectBalancedFlagWrites();
}

TEST_F(FactoryTest, GroupUpdateStopsAtTheFirstFailedVerification) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(WritePatch(Patch()));
    ASSERT_TRUE(app->WriteFile(std::string(kPatchDir) + "/VelmBootLoader.efi", "other loader\n"));
    ASSERT_NO_FATAL_FAILURE(SetBuild(5000));
    EXPECT_EQ(GroupUpdate(), (FactoryOutcome{UPDTExitCode(UPDT_EXIT::Flash), 1}));
    EXPECT_TRUE(logmatch::Logged(*app, "updater.c", "failed to verify images, retry 0")) << SyslogDump();
    EXPECT_FALSE(logmatch::Logged(*app, "updater.c", "failed to verify images, retry 1")) << SyslogDump();
    ExpectBalancedFlagWrites();

    // A passing update clears the flag.
    ASSERT_NO_FATAL_FAILURE(WritePatch(Patch()));
    EXPECT_EQ(GroupUpdate(), (FactoryOutcome{0, 0}));
}

TEST_F(FactoryTest, SpecialUpdateCopiesRamdiskKernelAndConfiguration) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(WrapCopy());
    appliance::PatchSpec recipe = Patch();
    recipe.grubConf = "timeout=5\n";
    ASSERT_NO_FATAL_FAILURE(WritePatch(recipe));
    EXPECT_TRUE(InPatchDir<bool>([] { return VELMFactorySpecialUpdate(); }, false));
    EXPECT_EQ(Partition("rd.gz"), *recipe.rdGz);
    EXPECT_EQ(Partition("zImage"), *recipe.zImage);
    EXPECT_EQ(Partition("EFI/boot/grub.conf"), "timeout=5\n");
    EXPECT_EQ(app->ReadFile("/tmp/cp.log").value_or(""),
              "-af rd.gz /tmp/bootmnt/rd.gz\n-af zImage /tmp/bootmnt/zImage\n"
              "-af grub.conf /tmp/bootmnt/EFI/boot/grub.conf\n");
    EXPECT_EQ(app->InstallFlagWrites(), "10");

    // Without a kernel every attempt stops at it: the configuration is never copied.
    recipe.zImage.reset();
    recipe.grubConf = "timeout=9\n";
    ASSERT_NO_FATAL_FAILURE(WritePatch(recipe));
    EXPECT_FALSE(InPatchDir<bool>([] { return VELMFactorySpecialUpdate(); }, true));
    EXPECT_EQ(Partition("EFI/boot/grub.conf"), "timeout=5\n");
    std::vector<SyslogLine> lines = app->Syslog();
    EXPECT_EQ(Count(lines, 3, "Failed to update zImage on velmboot1"), 5) << SyslogDump();
    EXPECT_EQ(Count(lines, 6, "failed to specially update factory partition, retry "), 5) << SyslogDump();
    EXPECT_EQ(Count(lines, 6, "failed to specially update factory partition, retry 4"), 1);
    ExpectBalancedFlagWrites();
}

}  // namespace
