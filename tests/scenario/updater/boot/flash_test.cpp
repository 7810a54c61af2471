// The flash step inside the appliance: backup, install and verification of the
// boot images on "/dev/velmboot2", restore and rollback, and the step's outcomes.
#include "updater/boot/boot_images.h"
#include "updater/boot/flash.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "inside_value.h"
#include "installed.h"
#include "support/log_match.h"
#include "patch.h"
#include "platform/boot/bootlock.h"
#include "platform/core/format.h"
#include "status_records.h"

// The step's outcomes by name in failure messages (found by argument-dependent lookup,
// so beside the enumerations in the global namespace).
static void PrintTo(UPDT_EXIT code, std::ostream *os) { *os << "exit " << UPDTExitCode(code); }
static void PrintTo(UPDT_FLASH_ROUTE route, std::ostream *os) {
    switch (route) {
    case UPDT_FLASH_ROUTE::GoOn: *os << "go on"; return;
    case UPDT_FLASH_ROUTE::Plain: *os << "plain"; return;
    case UPDT_FLASH_ROUTE::Cleanup: *os << "cleanup"; return;
    }
    *os << "?";
}
static void PrintTo(UPDT_ROLLBACK rollback, std::ostream *os) {
    switch (rollback) {
    case UPDT_ROLLBACK::Restored: *os << "restored"; return;
    case UPDT_ROLLBACK::NotMounted: *os << "not mounted"; return;
    case UPDT_ROLLBACK::RestoreFailed: *os << "restore failed"; return;
    }
    *os << "?";
}

namespace {

constexpr const char kPatchDir[] = "/volume1/upd@te";
constexpr const char kBoot[] = "/dev/velmboot2";

// What the flash step works with, set inside the appliance before each call.
struct RunSettings {
    std::string volume = "/volume1";
    bool group = false;
    bool emmc = false;
};

// Results of the image operations called one by one; a field left at kNotRun was not reached.
constexpr int kNotRun = -99;
struct ImageSteps {
    int mount = kNotRun;
    int init = kNotRun;
    int backup = kNotRun;
    int install = kNotRun;
    int installed = kNotRun;  // 1: the install created "/tmp/bootmnt/grub_cksum.velm"
    int verify = kNotRun;
    int restore = kNotRun;
    bool operator==(const ImageSteps &) const = default;
};
[[maybe_unused]] void PrintTo(const ImageSteps &s, std::ostream *os) {
    *os << "{mount " << s.mount << ", init " << s.init << ", backup " << s.backup << ", install " << s.install
        << ", installed " << s.installed << ", verify " << s.verify << ", restore " << s.restore << "}";
}

// What the flash step returned and the status records it wrote ("P:10 P:30 ..."), with the
// rollback's outcome when one ran after it: brought back from inside as one value.
struct StepOutcome {
    UPDT_EXIT code = UPDT_EXIT::Failed;
    UPDT_FLASH_ROUTE route = UPDT_FLASH_ROUTE::GoOn;
    char records[512] = {};
    bool rolledBack = false;
    UPDT_ROLLBACK rollback = UPDT_ROLLBACK::RestoreFailed;
    bool copied = false;  // the partition was copied aside before the rollback
};

// The name field (third) of a checksum list line, or "".
std::string NameOf(const std::string &line) {
    std::istringstream fields(line);
    std::string a, b, name;
    fields >> a >> b >> name;
    return name;
}

// Lines of a checksum list by file name.
std::map<std::string, std::string> LinesByName(const std::string &list) {
    std::map<std::string, std::string> lines;
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);) lines[NameOf(line)] = line + "\n";
    return lines;
}

// The list with the line of `name` dropped, or with its checksum field replaced by `checksum`.
std::string EditLine(const std::string &list, const std::string &name, const char *checksum) {
    std::istringstream in(list);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (NameOf(line) != name) {
            out += line + "\n";
        } else if (checksum) {
            out += checksum + line.substr(line.find(' ')) + "\n";
        }
    }
    return out;
}

// The status records of a watched run's events, as "P:10 P:30 ...".
std::string JoinedStatusRecords(const std::vector<std::string> &events) {
    std::string records;
    for (const std::string &r : StatusRecords(events)) records += (records.empty() ? "" : " ") + r;
    return records;
}

class FlashTest : public ApplianceTest {
protected:
    appliance::PatchSpec recipe = SmallMatchingPatch();
    // Inside the appliance: the run's context and its working table, set by Inside.
    UPDT_RUN_CONTEXT context{};
    UPDT_BOOT_TABLE table{};

    static appliance::PatchSpec SmallMatchingPatch() {
        appliance::PatchSpec r = appliance::MatchingPatch();
        r.hda1Bytes = 4096;
        r.updater = false;  // a small stand-in keeps the "updater" row present
        r.extra.push_back({"updater", "#!/bin/sh\n", 0755, false});
        return r;
    }

    // Starts the installed system (boot partition `bootFiles` when given) and writes the patch.
    void StartWithPatch(std::optional<std::vector<appliance::FileSpec>> bootFiles = std::nullopt) {
        config = appliance::InstalledSystem();
        config.instantPauses = true;  // the step pauses before each verification
        if (bootFiles) config.bootPartition->files = *bootFiles;
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(appliance::WritePatch(*app, kPatchDir, recipe));
        oldBoot = ReadBoot();
    }

    // Replaces the patch's checksum list by edit(list).
    void EditPatchList(const std::function<std::string(const std::string &)> &edit) {
        std::string list = app->ReadFile(std::string(kPatchDir) + "/checksum.velm").value_or("");
        ASSERT_TRUE(app->WriteFile(std::string(kPatchDir) + "/checksum.velm", edit(list)));
    }

    // Inside: the context of these settings, the fresh working table and the patch directory as cwd.
    bool Prepare(const RunSettings &s) {
        context = UPDT_RUN_CONTEXT{};
        CopyInto(context.volume, s.volume.c_str());
        CopyInto(context.patchDir, kPatchDir);
        context.groupUpdate = s.group;
        context.emmcBoot = s.emmc;
        if (chdir(kPatchDir) != 0) return false;
        UPDTBootPatchInfoInit(&table);
        return true;
    }

    // Runs fn inside after Prepare; returns the record fn returned (all kNotRun when nothing ran).
    ImageSteps InsideSteps(const RunSettings &s, const std::function<ImageSteps()> &fn) {
        std::optional<ImageSteps> r = inside::Value<ImageSteps>(*app, [&] { return Prepare(s) ? fn() : ImageSteps{}; });
        EXPECT_TRUE(r.has_value()) << "the callable did not complete";
        return r.value_or(ImageSteps{});
    }

    // Runs fn inside after Prepare, watched; returns the outcome fn returned with the status
    // records it wrote ("<not prepared>" as its records when Prepare failed).
    StepOutcome InsideStep(const RunSettings &s, const std::function<StepOutcome()> &fn) {
        std::vector<std::string> events;
        std::optional<StepOutcome> r = inside::Value<StepOutcome>(
            *app,
            [&] {
                if (Prepare(s)) return fn();
                StepOutcome none;
                FormatInto(none.records, "%s", "<not prepared>");
                return none;
            },
            120, &events);
        EXPECT_TRUE(r.has_value()) << "the callable did not complete";
        if (r && strcmp(r->records, "<not prepared>") != 0) FormatInto(r->records, "%s", JoinedStatusRecords(events).c_str());
        return r.value_or(StepOutcome{});
    }

    // Every file of the boot partition's root with its content.
    std::map<std::string, std::string> ReadBoot() {
        std::map<std::string, std::string> files;
        for (const std::string &name : app->ListPartition(kBoot).value_or(std::vector<std::string>{}))
            if (name != "lost+found") files[name] = app->ReadPartitionFile(kBoot, "/" + name).value_or("<unreadable>");
        return files;
    }

    std::string Patch(const std::string &name) {
        return app->ReadFile(std::string(kPatchDir) + "/" + name).value_or("<missing>");
    }

    // The partition's list the install writes: the patch's lines of the installed rows in
    // table order, the vendor data's line naming the partition's file "vendor".
    std::string ExpectedBootList(bool emmc) {
        auto lines = LinesByName(Patch("checksum.velm"));
        std::string vendor = lines.count("vendor") ? lines["vendor"] : lines["vender"];
        if (size_t at = vendor.find("vender"); at != std::string::npos) vendor.replace(at, 6, "vendor");
        return lines["zImage"] + lines["rd.gz"] + vendor + lines["grub_cksum.velm"] + (emmc ? lines["hda1.tgz"] : "");
    }

    // The install count went up and down in pairs and ends where it began.
    void ExpectBalancedInstallFlag() {
        std::string writes = app->InstallFlagWrites();
        EXPECT_FALSE(writes.empty());
        for (size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i], i % 2 == 0 ? '1' : '0') << writes;
        EXPECT_EQ(writes.size() % 2, 0u) << writes;
    }

    bool Logged(const std::string &text) { return logmatch::Logged(*app, "updater.c", text); }
    // A line of the program whose text after "updater.c:N " matches `pattern`.
    bool LoggedLike(const std::string &pattern) {
        const std::regex text("updater\\.c:[0-9]+ " + pattern);
        for (const appliance::SyslogLine &l : app->Syslog())
            if (std::regex_match(l.message, text)) return true;
        return false;
    }

    std::map<std::string, std::string> oldBoot;
};

// ---- backup, install and verification, called one by one ----

struct ImagesCase {
    const char *label;
    RunSettings settings;
    bool smallUpdate;
    bool listNamesPartitionFile = false;  // the patch's list names the vendor data "vendor"
};

TEST_F(FlashTest, BackupInstallAndVerify) {
    const ImagesCase cases[] = {
        {"plain", {}, false},
        {"eMMC boot", {"/volume1", false, true}, false},
        {"small update", {}, true},
        {"volume name needing quotes", {"/tmp/vol 'one' $(x)", false, false}, false},
        {"list naming the vendor data by its partition name", {}, false, true},
    };
    for (const ImagesCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The old partition also holds a root image, which only an eMMC-boot unit keeps.
        auto boot = appliance::InstalledSystem().bootPartition->files;
        boot.push_back({"hda1.tgz", "old root image"});
        ASSERT_NO_FATAL_FAILURE(StartWithPatch(boot));
        ASSERT_TRUE(app->MakeDirs(c.settings.volume));
        if (c.listNamesPartitionFile) {
            std::string list = Patch("checksum.velm");
            size_t at = list.find(" vender ");
            ASSERT_NE(at, std::string::npos);
            list.replace(at, 8, " vendor ");
            ASSERT_TRUE(app->WriteFile(std::string(kPatchDir) + "/checksum.velm", list));
        }
        ImageSteps steps = InsideSteps(c.settings, [&] {
            ImageSteps r;
            BootMountGuard mount(BootMountGuard::Partition::Boot);
            r.mount = mount.mounted() ? 0 : -1;
            context.smallUpdate = c.smallUpdate;
            r.init = VELMBootInitPatch(table.info, table.count);
            r.backup = VELMBootBackupPatch(context, table.info, table.count);
            r.install = VELMBootInstallPatch(context, table.info, table.count);
            r.verify = VELMBootVerifyPatch(VELM_BOOT_MOUNT_POINT);
            return r;
        });
        // A small update leaves the partition's old list, which no longer matches the new files.
        EXPECT_EQ(steps, (ImageSteps{.mount = 0, .init = 0, .backup = 0, .install = 0, .verify = c.smallUpdate ? -1 : 0}))
            << SyslogDump();

        // The backup holds the old files that exist on the partition, and is marked complete
        // with the rows it covers: those the partition did not hold are recorded as absent.
        const std::string backupDir = c.settings.volume + "/velmb@ckup";
        EXPECT_EQ(app->ListDir(backupDir).value_or(std::vector<std::string>{}),
                  (std::vector<std::string>{".complete", "checksum.velm", "grub_cksum.velm", "hda1.tgz", "rd.gz",
                                            "vendor", "zImage"}));
        EXPECT_EQ(app->ReadFile(backupDir + "/.complete").value_or(""),
                  "absent VERSION\nsaved checksum.velm\nsaved grub_cksum.velm\nsaved hda1.tgz\nsaved rd.gz\n"
                  "absent updater\nsaved vendor\nsaved zImage\n");
        for (const auto &[name, content] : oldBoot)
            EXPECT_EQ(app->ReadFile(backupDir + "/" + name).value_or("<missing>"), content) << name;

        auto now = ReadBoot();
        EXPECT_EQ(now["zImage"], Patch("zImage"));
        EXPECT_EQ(now["rd.gz"], Patch("rd.gz"));
        EXPECT_EQ(now["vendor"], Patch("vender"));
        EXPECT_EQ(now["grub_cksum.velm"], Patch("grub_cksum.velm"));
        EXPECT_EQ(now.count("vender"), 0u);
        EXPECT_EQ(now.count("updater") + now.count("VERSION"), 0u);
        if (c.settings.emmc)
            EXPECT_EQ(now["hda1.tgz"], Patch("hda1.tgz"));
        else
            EXPECT_EQ(now.count("hda1.tgz"), 0u);
        if (c.smallUpdate)
            EXPECT_EQ(now["checksum.velm"], oldBoot["checksum.velm"]);
        else
            EXPECT_EQ(now["checksum.velm"], ExpectedBootList(c.settings.emmc));
        ExpectBalancedInstallFlag();
    }
}

// The data segment of this process in KiB ("VmData" of /proc/self/status), or -1.
long DataKiB() {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    long kib = -1;
    char line[256];
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmData:", 7) == 0) {
            kib = strtol(line + 7, nullptr, 10);
            break;
        }
    fclose(f);
    return kib;
}

// A patch list of some 20 MiB (lines for other files before and after the boot files'
// lines), installed with a data limit of 8 MiB above what the process already uses:
// the vendor data's line is found and renamed while the list is read a line at a time.
TEST_F(FlashTest, InstallRenamesTheVendorLineOfAListLargerThanItsMemory) {
    ASSERT_NO_FATAL_FAILURE(StartWithPatch());
    std::string filler;
    for (int i = 0; i < 200000; ++i) filler += "4000000000 1048576 filler-" + std::to_string(i) + ".bin 1048580 512\n";
    ASSERT_GT(filler.size(), 8u << 20);
    EditPatchList([&](const std::string &list) { return filler + list + filler; });
    ImageSteps steps = InsideSteps({}, [this] {
        ImageSteps r;
        const long data = DataKiB();
        const rlimit limit{static_cast<rlim_t>(data + 8 * 1024) * 1024, static_cast<rlim_t>(data + 8 * 1024) * 1024};
        if (data < 0 || setrlimit(RLIMIT_DATA, &limit) != 0) return r;  // no limit: nothing runs
        BootMountGuard mount(BootMountGuard::Partition::Boot);
        r.mount = mount.mounted() ? 0 : -1;
        r.init = VELMBootInitPatch(table.info, table.count);
        r.install = VELMBootInstallPatch(context, table.info, table.count);
        r.verify = VELMBootVerifyPatch(VELM_BOOT_MOUNT_POINT);
        return r;
    });
    EXPECT_EQ(steps, (ImageSteps{.mount = 0, .init = 0, .install = 0, .verify = 0})) << SyslogDump();
    auto now = ReadBoot();
    EXPECT_EQ(now["vendor"], Patch("vender"));
    EXPECT_EQ(now["checksum.velm"], ExpectedBootList(false));
}

// An old partition without "grub_cksum.velm": the backup records it as absent and goes
// on with the later rows, so a restore after a failed install gives back exactly the old
// partition, its list included, and removes the "grub_cksum.velm" the install created.
TEST_F(FlashTest, OldPartitionWithoutGrubChecksumIsBackedUpInFullAndRestoredExactly) {
    auto boot = appliance::InstalledSystem().bootPartition->files;
    std::erase_if(boot, [](const appliance::FileSpec &f) { return f.path == "grub_cksum.velm"; });
    ASSERT_NO_FATAL_FAILURE(StartWithPatch(boot));
    ImageSteps steps = InsideSteps({}, [this] {
        ImageSteps r;
        BootMountGuard mount(BootMountGuard::Partition::Boot);
        r.mount = mount.mounted() ? 0 : -1;
        r.init = VELMBootInitPatch(table.info, table.count);
        r.backup = VELMBootBackupPatch(context, table.info, table.count);
        r.install = VELMBootInstallPatch(context, table.info, table.count);
        struct stat st;
        r.installed = stat("/tmp/bootmnt/grub_cksum.velm", &st) == 0;
        r.restore = VELMBootRestorePatch(context, table.info, table.count);
        return r;
    });
    EXPECT_EQ(steps, (ImageSteps{.mount = 0, .init = 0, .backup = 0, .install = 0, .installed = 1, .restore = 0}))
        << SyslogDump();
    EXPECT_EQ(app->ListDir("/volume1/velmb@ckup").value_or(std::vector<std::string>{}),
              (std::vector<std::string>{".complete", "checksum.velm", "rd.gz", "vendor", "zImage"}));
    EXPECT_FALSE(Logged("fail to backup images")) << SyslogDump();
    EXPECT_EQ(ReadBoot(), oldBoot);
    EXPECT_TRUE(Logged("Removing file [/tmp/bootmnt/grub_cksum.velm], result[0]")) << SyslogDump();
    EXPECT_FALSE(Logged("Restore [")) << SyslogDump();
    ExpectBalancedInstallFlag();
}

// ---- the flash step ----

// Runs UPDTFlashUpdate: its code and its route (InsideStep adds the records it wrote).
StepOutcome RunStep(const UPDT_RUN_CONTEXT &context, UPDT_BOOT_TABLE &table) {
    StepOutcome o;
    const UPDT_FLASH_OUTCOME flash = UPDTFlashUpdate(context, table);
    o.code = flash.code;
    o.route = flash.route;
    return o;
}

struct EarlyFailure {
    const char *label;
    std::function<void()> prepare;  // after the patch is written
    bool noBootPartition;
    UPDT_EXIT code;
    const char *records;
    const char *message;
};

TEST_F(FlashTest, StepFailuresBeforeVerification) {
    const EarlyFailure cases[] = {
        {"no boot partition", nullptr, true, UPDT_EXIT::Flash, "", "fail to lock boot partition"},
        {"patch without kernel", [this] { ASSERT_TRUE(app->Remove(std::string(kPatchDir) + "/zImage")); },
         false, UPDT_EXIT::BootPatchInfo, "P:10", "fail to initialize patch info"},
        {"backup folder blocked by a file",
         [this] { ASSERT_TRUE(app->WriteFile("/volume1/velmb@ckup", "in the way")); }, false,
         UPDT_EXIT::Backup, "P:10 P:30", "failed to backup images"},
        {"patch list without the ramdisk, failing boot-loader script",
         [this] {
             EditPatchList([](const std::string &list) { return EditLine(list, "rd.gz", nullptr); });
             ASSERT_TRUE(app->WriteFile(std::string(kPatchDir) + "/uboot_do_upd.sh",
                                          "touch /tmp/script.ran\nexit 1\n", 0755));
         },
         false, UPDT_EXIT::Install, "P:10 P:30 P:40", "failed to install images"},
    };
    for (const EarlyFailure &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.noBootPartition) {
            config = appliance::InstalledSystem();
            config.bootPartition.reset();
            ASSERT_NO_FATAL_FAILURE(Start());
            ASSERT_TRUE(appliance::WritePatch(*app, kPatchDir, recipe));
        } else {
            ASSERT_NO_FATAL_FAILURE(StartWithPatch());
        }
        if (c.prepare) {
            ASSERT_NO_FATAL_FAILURE(c.prepare());
        }
        StepOutcome o = InsideStep({}, [&] {
            StepOutcome step = RunStep(context, table);
            if (c.noBootPartition) {
                step.rolledBack = true;
                step.rollback = VELMBootRollback(context, table);
            }
            return step;
        });
        EXPECT_EQ(o.code, c.code) << SyslogDump();
        EXPECT_EQ(o.route, UPDT_FLASH_ROUTE::Plain) << "a failure before verification takes the plain route";
        EXPECT_STREQ(o.records, c.records);
        if (c.noBootPartition) {
            EXPECT_TRUE(o.rolledBack);
            EXPECT_EQ(o.rollback, UPDT_ROLLBACK::NotMounted);
        }
        EXPECT_TRUE(Logged(c.message)) << SyslogDump();
        const bool script = app->Exists("/tmp/script.ran");
        EXPECT_EQ(app->SyslogContains("): Skip bootloader update, no uboot_do_upd.sh exists"), !script);
        if (c.noBootPartition) {
            EXPECT_TRUE(Logged("fail to rollback flash (mount)"));
            continue;
        }
        ExpectBalancedInstallFlag();
        // A failed install puts back what it had already copied.
        EXPECT_EQ(ReadBoot(), oldBoot);
        if (script) {
            EXPECT_TRUE(LoggedLike("Fail to get checksum\\. \\[/bin/grep -i 'rd\\.gz' 'checksum\\.velm' >> "
                                   "'/tmp/updater\\.[0-9]+\\.[A-Za-z0-9]{6}/checksum\\.velm\\.tmp'\\]"))
                << SyslogDump();
            EXPECT_TRUE(Logged("Copying file [/volume1/velmb@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"));
        }
    }
}

// The whole step, with and without verification, then the rollback of the cleanup route.
// The factory partition and the BIOS come after record 80: their outcome is theirs.
TEST_F(FlashTest, StepInstallsThenRollbackRestores) {
    for (bool smallUpdate : {true, false}) {
        SCOPED_TRACE(smallUpdate ? "small update" : "verified update");
        ASSERT_NO_FATAL_FAILURE(StartWithPatch());
        // The rollback works on the working table the step filled, in the same process.
        StepOutcome o = InsideStep({}, [&] {
            context.smallUpdate = smallUpdate;
            StepOutcome step = RunStep(context, table);
            {
                BootMountGuard mount(BootMountGuard::Partition::Boot);
                step.copied = mount.mounted() &&
                    system("mkdir -p /volume1/installed.copy && cp -r /tmp/bootmnt/. /volume1/installed.copy/") == 0;
            }
            step.rolledBack = true;
            step.rollback = VELMBootRollback(context, table);
            return step;
        });
        ASSERT_TRUE(o.copied) << o.records;
        EXPECT_EQ(o.rollback, UPDT_ROLLBACK::Restored);
        const std::string records = o.records;
        const std::string boot = "P:10 P:30 P:40 P:60 P:70 P:80";
        ASSERT_EQ(records.substr(0, boot.size()), boot) << SyslogDump();
        const std::string tail = records.substr(boot.size());
        if (o.code == UPDT_EXIT::Success) {
            EXPECT_EQ(o.route, UPDT_FLASH_ROUTE::GoOn);
            EXPECT_TRUE(tail == " P:100" || tail == " P:90 P:100") << tail;
        } else {
            EXPECT_EQ(o.code, UPDT_EXIT::Flash);
            EXPECT_EQ(o.route, UPDT_FLASH_ROUTE::Cleanup);
            EXPECT_EQ(tail, "");
            EXPECT_TRUE(Logged("fail to upgrade factory partition") || Logged("fail to upgrade BIOS")) << SyslogDump();
        }
        EXPECT_TRUE(app->SyslogContains("): Skip bootloader update, no uboot_do_upd.sh exists"));
        // What the step left on the partition, copied before the rollback.
        auto copy = [&](const char *name) {
            return app->ReadFile(std::string("/volume1/installed.copy/") + name).value_or("<missing>");
        };
        EXPECT_EQ(copy("zImage"), Patch("zImage"));
        EXPECT_EQ(copy("vendor"), Patch("vender"));
        EXPECT_EQ(copy("checksum.velm"), smallUpdate ? oldBoot["checksum.velm"] : ExpectedBootList(false));
        EXPECT_FALSE(Logged("failed to verify images"));
        // "updater" and "VERSION" were absent before and after: nothing to restore, no failure.
        EXPECT_FALSE(Logged("fail to rollback flash (restore)")) << SyslogDump();
        EXPECT_EQ(ReadBoot(), oldBoot);
        ExpectBalancedInstallFlag();
    }
}

// A partition that never verifies: a group update gives up at once on the plain route,
// any other run installs five times and ends on the cleanup route.
TEST_F(FlashTest, VerificationFailures) {
    struct Case {
        const char *label;
        bool group;
        UPDT_FLASH_ROUTE route;
        const char *records;
        int attempts;
    };
    const Case cases[] = {
        {"group update", true, UPDT_FLASH_ROUTE::Plain, "P:10 P:30 P:40 P:60", 1},
        {"update", false, UPDT_FLASH_ROUTE::Cleanup, "P:10 P:30 P:40 P:60 P:60 P:60 P:60 P:60", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(StartWithPatch());
        // The kernel's line does not match the kernel: every verification fails.
        EditPatchList([](const std::string &list) { return EditLine(list, "zImage", "1"); });
        RunSettings settings;
        settings.group = c.group;
        StepOutcome o = InsideStep(settings, [this] { return RunStep(context, table); });
        EXPECT_EQ(o.code, UPDT_EXIT::Flash) << SyslogDump();
        EXPECT_EQ(o.route, c.route);
        EXPECT_STREQ(o.records, c.records);
        for (int retry = 0; retry < 5; ++retry)
            EXPECT_EQ(Logged("failed to verify images, retry " + std::to_string(retry)), retry < c.attempts) << retry;
        EXPECT_EQ(app->Exists("/volume1/velmb@ckup"), !c.group);
        ExpectBalancedInstallFlag();
        EXPECT_EQ(app->InstallFlagWrites().size(), static_cast<size_t>(2 * (c.attempts + 1)));
    }
}

}  // namespace
