// The BIOS update and its rollback inside the simulated appliance: the build
// threshold chosen by the BIOS device and the model, the image for the hardware
// revision, RC power on both event paths with its marker, the rollback, and the
// "-b" mode of the real updater.
#include "updater/boot/bios.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "support/log_match.h"
#include "platform/boot/bootlock.h"

namespace {

// The outcomes of the BIOS step.
constexpr UPDT_BIOS_RESULT kPlaced = UPDT_BIOS_RESULT::Placed;
constexpr UPDT_BIOS_RESULT kUpToDate = UPDT_BIOS_RESULT::UpToDate;
constexpr UPDT_BIOS_RESULT kFailed = UPDT_BIOS_RESULT::Failed;

constexpr const char kPatchDir[] = "/upd@te";
constexpr const char kUpdater[] = "/upd@te/updater";
constexpr const char kInfo[] = "/etc/velminfo.conf";
constexpr const char kDefaults[] = "/etc.defaults/velminfo.conf";
constexpr const char kBootDevice[] = "/dev/velmboot2";
constexpr uint32_t kQuery = 0xC0044BDA;
constexpr uint32_t kEvent = 0xC0904B01;

std::string VersionWithBuild(const std::string &build) {
    return "majorversion=\"6\"\nminorversion=\"1\"\nbuildnumber=\"" + build + "\"\n";
}

std::string InfoWithRcPower(const char *value) {
    std::string info = appliance::Config::DefaultInfo();
    if (value) info += std::string("enableRCPower=\"") + value + "\"\n";
    return info;
}

class BiosTest : public ApplianceTest {
protected:
    void StartBios() {
        config.bootPartition = appliance::PartitionSpec{2048, {}};
        config.version = VersionWithBuild("1000");
        config.info = InfoWithRcPower("no");
        config.files.push_back({std::string(kPatchDir) + "/bios.ROM", "rom"});
        ASSERT_NO_FATAL_FAILURE(Start());
    }

    // UPDTBiosUpgrade with the patch directory as the working directory, as its callers run it.
    UPDT_BIOS_RESULT Upgrade() {
        appliance::InsideResult r = app->RunInside(
            [] { return chdir(kPatchDir) == 0 ? static_cast<int>(UPDTBiosUpgrade(kPatchDir)) : -100; }, 60);
        EXPECT_TRUE(r.completed && r.result >= 0) << "signal " << r.signal << " " << r.err;
        return static_cast<UPDT_BIOS_RESULT>(r.result);
    }
    // UPDTBiosRollback on the mounted boot partition, as the flash step's rollback runs it.
    int RollbackMounted() {
        appliance::InsideResult r = app->RunInside([] {
            BootMountGuard mount(BootMountGuard::Partition::Boot);
            if (!mount.mounted()) return -100;
            return UPDTBiosRollback() ? 1 : 0;
        }, 60);
        EXPECT_TRUE(r.completed) << "signal " << r.signal << " " << r.err;
        return r.result;
    }
    // Puts `content` as "bios.ROM" on the boot partition.
    void PutBootRom(const std::string &content) {
        appliance::InsideResult r = app->RunInside([content] {
            BootMountGuard mount(BootMountGuard::Partition::Boot);
            if (!mount.mounted()) return 1;
            FILE *f = fopen("/tmp/bootmnt/bios.ROM", "w");
            bool ok = f && fputs(content.c_str(), f) >= 0;
            if (f) ok = fclose(f) == 0 && ok;
            return ok ? 0 : 2;
        }, 60);
        ASSERT_TRUE(r.completed && r.result == 0) << r.result << r.err;
    }
    std::string BootRom() { return app->ReadPartitionFile(kBootDevice, "bios.ROM").value_or("<missing>"); }

    // The "updater.c" messages (without their "updater.c:N " prefix) logged since the last call.
    std::vector<std::string> NewMessages() {
        std::vector<appliance::SyslogLine> lines = app->Syslog();
        std::vector<std::string> out;
        for (size_t i = syslogSeen_; i < lines.size(); ++i) {
            const std::string &m = lines[i].message;
            if (lines[i].priority != LOG_ERR || !logmatch::HasPrefixAndText(m, "updater.c", false, "")) continue;
            out.push_back(m.substr(m.find(' ') + 1));
        }
        syslogSeen_ = lines.size();
        return out;
    }
    // The BIOS device requests made since the last call.
    std::vector<appliance::BiosRequest> NewRequests() {
        const std::vector<appliance::BiosRequest> &all = app->BiosRequests();
        std::vector<appliance::BiosRequest> out(all.begin() + static_cast<long>(requestsSeen_), all.end());
        requestsSeen_ = all.size();
        return out;
    }
    // The install-count writes (one "1" per boot mount, one "0" per unmount) since the last call.
    std::string NewInstallFlagWrites() {
        std::string all = app->InstallFlagWrites();
        std::string out = all.substr(flagsSeen_);
        flagsSeen_ = all.size();
        return out;
    }
    // The serial bytes since the last call, waiting up to a second for `expected` bytes.
    std::string NewSerialBytes(size_t expected) {
        std::string all = app->SerialBytes();
        for (int i = 0; i < 50 && all.size() < serialSeen_ + expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            all = app->SerialBytes();
        }
        std::string out = all.substr(serialSeen_);
        serialSeen_ = all.size();
        return out;
    }
    // Forgets everything recorded so far.
    void MarkAll() {
        NewMessages();
        NewRequests();
        NewInstallFlagWrites();
        NewSerialBytes(0);
    }

    static bool Has(const std::vector<std::string> &messages, const std::string &text) {
        for (const std::string &m : messages)
            if (m == text) return true;
        return false;
    }
    static std::string Dump(const std::vector<std::string> &messages) {
        std::string all;
        for (const std::string &m : messages) all += "  " + m + "\n";
        return all;
    }

    // Checks that `requests` are exactly the query followed by the given events (length 0, no text).
    static void ExpectQueryThenEvents(const std::vector<appliance::BiosRequest> &requests,
                                      const std::vector<int64_t> &events, const std::string &name) {
        ASSERT_EQ(requests.size(), 1 + events.size()) << name;
        EXPECT_EQ(requests[0].request, kQuery) << name;
        for (size_t i = 0; i < events.size(); ++i) {
            const appliance::BiosRequest &e = requests[1 + i];
            EXPECT_EQ(e.request, kEvent) << name;
            EXPECT_EQ(e.EventCode(), events[i]) << name;
            EXPECT_EQ(e.EventLength(), 0) << name;
            std::string expected(144, '\0');  // the code in little-endian order, length 0, empty text
            for (int b = 0; b < 8; ++b) expected[b] = static_cast<char>(static_cast<uint64_t>(events[i]) >> (8 * b));
            EXPECT_EQ(e.message, expected) << name;
        }
    }

private:
    size_t syslogSeen_ = 0;
    size_t requestsSeen_ = 0;
    size_t flagsSeen_ = 0;
    size_t serialSeen_ = 0;
};

// The device's answer, the model and the running build decide whether the image is placed,
// and only an answer other than 2 switches RC power on afterwards.
TEST_F(BiosTest, DeviceAnswerModelAndBuildDecideTheUpdate) {
    ASSERT_NO_FATAL_FAILURE(StartBios());
    struct Case {
        const char *name;
        int answer;  // negative: the query fails with that errno
        const char *hwVersion;
        const char *build;
        UPDT_BIOS_RESULT result;
        bool rcPower;
    } cases[] = {
        {"answer 2, other model, one below 2656", 2, "VS100\n", "2655", kPlaced, false},
        {"answer 2, other model, at 2656", 2, "VS100\n", "2656", kUpToDate, false},
        {"answer 2, model without plus keeps 2656", 2, "KT5806\n", "2656", kUpToDate, false},
        {"answer 2, KT5806+ below 3761", 2, "KT5806+\n", "3760", kPlaced, false},
        {"answer 2, KT5806+ cut at -j, at 3761", 2, "KT5806+-j7\n", "3761", kUpToDate, false},
        {"answer 0 below 3761 switches RC power on", 0, "VS100\n", "3760", kPlaced, true},
        {"answer 0 at 3761", 0, "VS100\n", "3761", kUpToDate, false},
        {"answer 5 with KT5806+", 5, "KT5806+\n", "2656", kPlaced, true},
        {"failing query counts as another answer", -EIO, "VS100\n", "3000", kPlaced, true},
        {"leading zero is still decimal", 2, "VS100\n", "02656", kUpToDate, false},
        {"far above every threshold", 0, "VS100\n", "42000", kUpToDate, false},
    };
    std::string onPartition = "<missing>";
    int n = 0;
    for (const Case &c : cases) {
        const std::string rom = "rom " + std::to_string(++n);
        ASSERT_TRUE(app->WriteFile(std::string(kPatchDir) + "/bios.ROM", rom));
        ASSERT_TRUE(app->WriteFile("/proc/sys/kernel/velm_hw_version", c.hwVersion));
        ASSERT_TRUE(app->WriteFile("/etc.defaults/VERSION", VersionWithBuild(c.build)));
        app->Remove(UPDT_RCPOWER_MARKER);
        app->SetBiosAnswers(c.answer, 0);
        MarkAll();

        EXPECT_EQ(Upgrade(), c.result) << c.name;
        if (c.result == kPlaced) onPartition = rom;
        EXPECT_EQ(BootRom(), onPartition) << c.name;
        ExpectQueryThenEvents(NewRequests(), c.rcPower ? std::vector<int64_t>{0x5500} : std::vector<int64_t>{}, c.name);
        EXPECT_EQ(app->Exists(UPDT_RCPOWER_MARKER), c.rcPower) << c.name;
        EXPECT_EQ(NewInstallFlagWrites(), c.result == kPlaced ? "10" : "") << c.name;
        std::vector<std::string> messages = NewMessages();
        EXPECT_EQ(Has(messages, "BIOS is up to date"), c.result == kUpToDate) << c.name << "\n" << Dump(messages);
        EXPECT_EQ(Has(messages, "BIOS upgrade finished!"), c.result == kPlaced) << c.name << "\n" << Dump(messages);
        EXPECT_EQ(Has(messages, "Enable RC Power"), c.rcPower) << c.name << "\n" << Dump(messages);
        EXPECT_EQ(Has(messages, "Set RCpower on"), c.rcPower) << c.name << "\n" << Dump(messages);
    }
}

// Hardware revision "r2" takes "bios_r2.ROM" (and needs it); every other revision, and a missing
// or empty revision file, takes "bios.ROM". Either way it lands as "bios.ROM".
TEST_F(BiosTest, HardwareRevisionChoosesTheImage) {
    ASSERT_NO_FATAL_FAILURE(StartBios());
    struct Case {
        const char *name;
        const char *revision;  // nullptr: no revision file
        bool rom, romR2;       // images in the patch
        UPDT_BIOS_RESULT result;
        const char *placed;    // content that lands on the partition
        const char *message;
    } cases[] = {
        {"no revision file", nullptr, true, true, kPlaced, "rom", "find no hw revision file, assuming the first revision."},
        {"r2 takes the r2 image", "r2\n", true, true, kPlaced, "rom-r2", "Current HW Revision=r2"},
        {"r2 between blanks", " r2 \n", true, true, kPlaced, "rom-r2", "Current HW Revision=r2"},
        {"r2 without its image", "r2\n", true, false, kFailed, nullptr, "BIOS upgrade needed file is not exist"},
        {"r3 takes the plain image", "r3\n", true, true, kPlaced, "rom", "Current HW Revision=r3"},
        {"r23 is not r2", "r23\n", true, true, kPlaced, "rom", "Current HW Revision=r23"},
        {"empty revision file", "", true, true, kPlaced, "rom", "Current HW Revision="},
        {"r3 with only the r2 image", "r3\n", false, true, kFailed, nullptr, "Bios upgrade needed file does not existed"},
        {"no image at all", nullptr, false, false, kFailed, nullptr, "Bios upgrade needed file does not existed"},
    };
    const std::string romPath = std::string(kPatchDir) + "/bios.ROM";
    const std::string romR2Path = std::string(kPatchDir) + "/bios_r2.ROM";
    const std::string revisionFile = "/proc/sys/kernel/velm_hw_revision";
    for (const Case &c : cases) {
        PutBootRom("old");
        if (c.revision) {
            ASSERT_TRUE(app->WriteFile(revisionFile, c.revision));
        } else {
            app->Remove(revisionFile);
        }
        app->Remove(romPath);
        app->Remove(romR2Path);
        if (c.rom) {
            ASSERT_TRUE(app->WriteFile(romPath, "rom"));
        }
        if (c.romR2) {
            ASSERT_TRUE(app->WriteFile(romR2Path, "rom-r2"));
        }
        MarkAll();

        EXPECT_EQ(Upgrade(), c.result) << c.name;
        EXPECT_EQ(BootRom(), c.placed ? c.placed : "old") << c.name;
        std::vector<std::string> messages = NewMessages();
        EXPECT_TRUE(Has(messages, c.message)) << c.name << "\n" << Dump(messages);
        if (c.result == kFailed) {
            // Nothing was asked of the device and nothing was mounted.
            EXPECT_TRUE(NewRequests().empty()) << c.name;
            EXPECT_EQ(NewInstallFlagWrites(), "") << c.name;
        }
    }
}

// A missing build number, hardware version, BIOS device or boot partition ends the update
// with -1 before anything is placed; an empty build number is no build number.
TEST_F(BiosTest, MissingInputsFailTheUpdate) {
    ASSERT_NO_FATAL_FAILURE(StartBios());
    PutBootRom("old");
    struct Case {
        const char *name;
        std::function<void()> breakIt;
        const char *message;
        bool queried;
    } cases[] = {
        {"version file without build number", [&] { app->WriteFile("/etc.defaults/VERSION", "majorversion=\"6\"\n"); },
         "Failed to get build number", false},
        {"empty build number", [&] { app->WriteFile("/etc.defaults/VERSION", VersionWithBuild("")); },
         "Failed to get build number", false},
        {"no version file", [&] { app->Remove("/etc.defaults/VERSION"); }, "Failed to get build number", false},
        {"no hardware version", [&] { app->Remove("/proc/sys/kernel/velm_hw_version"); }, "Failed to get HW version",
         false},
        // Another user's directory with something in it cannot be taken as the mount point.
        {"boot partition cannot be mounted",
         [&] {
             app->Remove(VELM_BOOT_MOUNT_POINT);
             app->WriteFile(std::string(VELM_BOOT_MOUNT_POINT) + "/theirs", "not ours");
             app->Run({"/bin/chown", "-R", "65534:65534", VELM_BOOT_MOUNT_POINT});
         },
         "Failed to mount boot partition", true},
        {"no BIOS device", [&] { app->Remove("/dev/velmbios"); }, "Read velmbios fail!", false},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(app->WriteFile("/etc.defaults/VERSION", VersionWithBuild("1000")));
        ASSERT_TRUE(app->WriteFile("/proc/sys/kernel/velm_hw_version", "VS100\n"));
        c.breakIt();
        app->SetBiosAnswers(0, 0);
        MarkAll();

        EXPECT_EQ(Upgrade(), kFailed) << c.name;
        std::vector<std::string> messages = NewMessages();
        EXPECT_TRUE(Has(messages, c.message)) << c.name << "\n" << Dump(messages);
        EXPECT_FALSE(Has(messages, "Enable RC Power")) << c.name;
        std::vector<appliance::BiosRequest> requests = NewRequests();
        EXPECT_EQ(requests.size(), c.queried ? 1u : 0u) << c.name;
        EXPECT_FALSE(app->Exists(UPDT_RCPOWER_MARKER)) << c.name;
        // A failed mount gives the install count back.
        std::string flags = NewInstallFlagWrites();
        EXPECT_TRUE(flags.empty() || flags == "10") << c.name << " " << flags;
        app->Remove(VELM_BOOT_MOUNT_POINT);
    }
    EXPECT_EQ(app->ReadPartitionFile(kBootDevice, "bios.ROM").value_or("<missing>"), "old");
}

// A failed copy fails the update: what it cut short is removed; RC power still follows (the
// caller's rollback undoes it) and the partition is unmounted. The copy's words reach cp as they are.
TEST_F(BiosTest, FailedCopyFailsTheUpdateAndLeavesNoCutImage) {
    ASSERT_NO_FATAL_FAILURE(StartBios());
    ASSERT_EQ(app->Run({"/bin/cp", "/bin/cp", "/bin/cp.real"}).exitCode, 0);
    ASSERT_TRUE(app->WriteFile("/bin/cp",
                               "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> /tmp/cp.log; done\n"
                               "printf cut > \"$3\"\nexit 1\n",
                               0755));
    app->SetBiosAnswers(0, 0);
    MarkAll();

    EXPECT_EQ(Upgrade(), kFailed);
    EXPECT_EQ(app->ReadFile("/tmp/cp.log").value_or("<missing>"), "[-af][bios.ROM][/tmp/bootmnt/bios.ROM]");
    EXPECT_EQ(BootRom(), "<missing>");
    std::vector<std::string> messages = NewMessages();
    EXPECT_TRUE(Has(messages, "Failed to move bios rom, Err[1]")) << Dump(messages);
    EXPECT_TRUE(Has(messages, "Current HW Revision=")) << Dump(messages);
    EXPECT_TRUE(Has(messages, "Set RCpower on")) << Dump(messages);
    EXPECT_TRUE(Has(messages, "BIOS upgrade finished!")) << Dump(messages);
    ExpectQueryThenEvents(NewRequests(), {0x5500}, "copy failed");
    EXPECT_TRUE(app->Exists(UPDT_RCPOWER_MARKER));
    EXPECT_EQ(NewInstallFlagWrites(), "10");
}

// The copy of the image runs while the program holds the BIOS device open: the copy
// (and anything it starts) inherits none of the program's descriptors.
TEST_F(BiosTest, ImageCopyInheritsNoDescriptorOfTheProgram) {
    ASSERT_NO_FATAL_FAILURE(StartBios());
    ASSERT_EQ(app->Run({"/bin/cp", "/bin/cp", "/bin/cp.real"}).exitCode, 0);
    ASSERT_TRUE(app->WriteFile("/bin/cp", "#!/bin/sh\nls -l /proc/$$/fd/ > /run/cp.fds\nexec /bin/cp.real \"$@\"\n", 0755));
    app->SetBiosAnswers(0, 0);

    EXPECT_EQ(Upgrade(), kPlaced);
    const std::string fds = app->ReadFile("/run/cp.fds").value_or("");
    ASSERT_NE(fds, "");
    EXPECT_EQ(fds.find("velmbios"), std::string::npos) << fds;
    EXPECT_EQ(BootRom(), "rom");
}

// RC power through the BIOS device or, with "supportuart2", the serial link: an update that
// switches it on leaves the marker, and the rollback switches it off, removes the marker and
// then the placed image. Without the marker the rollback fails and the image stays.
TEST_F(BiosTest, RcPowerAndMarkerFromUpdateToRollback) {
    ASSERT_NO_FATAL_FAILURE(StartBios());
    struct Case {
        const char *name;
        bool uart2;
        const char *setting;  // nullptr: key absent
        bool infoFile;        // "/etc/velminfo.conf" exists
        int eventAnswer;      // device path: negative fails the event with that errno
        bool onSent;          // RC power on was attempted
        bool marker;          // the update leaves the marker
        const char *updateMessage;
        int rollbackResult;
        bool offSent;
        const char *rollbackMessage;
    } cases[] = {
        {"device path", false, "no", true, 0, true, true, "Set RCpower on", 1, true, "Set RCPower off"},
        {"serial path", true, "no", true, 0, true, true, "Set RCpower on", 1, true, "Set RCPower off"},
        {"RC power already on", false, "yes", true, 0, false, false, "Enable RC Power", 0, false,
         "Can't remove /var/.updater_enable_rcpower"},
        {"only an exact no counts", true, "NO", true, 0, false, false, "Enable RC Power", 0, false,
         "Can't remove /var/.updater_enable_rcpower"},
        {"setting absent", false, nullptr, true, 0, false, false, "Enable RC Power", 0, false,
         "Can't remove /var/.updater_enable_rcpower"},
        {"settings file unreadable", false, "no", false, 0, false, false, "Failed to get RCPower status...", 0, false,
         "Failed to get RCPower status..."},
        {"device refuses the events", false, "no", true, -EIO, true, false, "Failed to set RCPower to on", 0, true,
         "Failed to set RCPower off"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(app->WriteFile(kDefaults, c.uart2 ? "supportuart2=\"yes\"\n" : "supportuart2=\"no\"\n"));
        if (c.infoFile) {
            ASSERT_TRUE(app->WriteFile(kInfo, InfoWithRcPower(c.setting)));
        } else {
            app->Remove(kInfo);
        }
        app->Remove(UPDT_RCPOWER_MARKER);
        PutBootRom("old");
        app->SetBiosAnswers(0, c.eventAnswer);
        MarkAll();

        EXPECT_EQ(Upgrade(), kPlaced) << c.name;
        EXPECT_EQ(BootRom(), "rom") << c.name;
        EXPECT_EQ(app->Exists(UPDT_RCPOWER_MARKER), c.marker) << c.name;
        std::vector<std::string> messages = NewMessages();
        EXPECT_TRUE(Has(messages, c.updateMessage)) << c.name << "\n" << Dump(messages);
        std::vector<int64_t> deviceEvents;
        if (c.onSent && !c.uart2) deviceEvents.push_back(0x5500);
        ExpectQueryThenEvents(NewRequests(), deviceEvents, c.name);
        EXPECT_EQ(NewSerialBytes(c.onSent && c.uart2 ? 1 : 0), c.onSent && c.uart2 ? "q" : "") << c.name;

        EXPECT_EQ(RollbackMounted(), c.rollbackResult) << c.name;
        EXPECT_FALSE(app->Exists(UPDT_RCPOWER_MARKER)) << c.name;
        EXPECT_EQ(BootRom(), c.rollbackResult == 1 ? "<missing>" : "rom") << c.name;
        messages = NewMessages();
        EXPECT_TRUE(Has(messages, "Recover the RCpower setting")) << c.name << "\n" << Dump(messages);
        EXPECT_TRUE(Has(messages, c.rollbackMessage)) << c.name << "\n" << Dump(messages);
        EXPECT_EQ(Has(messages, "Remove new bios ROM"), c.rollbackResult == 1) << c.name << "\n" << Dump(messages);
        std::vector<appliance::BiosRequest> requests = NewRequests();
        size_t offOnDevice = c.offSent && !c.uart2 ? 1 : 0;
        ASSERT_EQ(requests.size(), offOnDevice) << c.name;
        if (offOnDevice) {
            EXPECT_EQ(requests[0].request, kEvent) << c.name;
            EXPECT_EQ(requests[0].EventCode(), 0x5600) << c.name;
            EXPECT_EQ(requests[0].EventLength(), 0) << c.name;
        }
        EXPECT_EQ(NewSerialBytes(c.offSent && c.uart2 ? 1 : 0), c.offSent && c.uart2 ? "p" : "") << c.name;
    }
}

// The rollback on its own: each failing step ends it with 0 and leaves what follows undone;
// a marker left by an earlier update is enough for it to go through.
TEST_F(BiosTest, RollbackStopsAtTheFirstFailingStep) {
    ASSERT_NO_FATAL_FAILURE(StartBios());
    struct Case {
        const char *name;
        const char *setting;
        bool marker;
        int eventAnswer;
        int result;
        bool offSent;
        bool markerAfter;
        const char *romAfter;
    } cases[] = {
        {"marker and RC power kept on", "yes", true, 0, 1, false, false, "<missing>"},
        {"marker and RC power off", "no", true, 0, 1, true, false, "<missing>"},
        {"no marker: switched off, image stays", "no", false, 0, 0, true, false, "rom"},
        {"switching off fails: marker and image stay", "no", true, -EIO, 0, true, true, "rom"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(app->WriteFile(kInfo, InfoWithRcPower(c.setting)));
        app->Remove(UPDT_RCPOWER_MARKER);
        if (c.marker) {
            ASSERT_TRUE(app->WriteFile(UPDT_RCPOWER_MARKER, ""));
        }
        PutBootRom("rom");
        app->SetBiosAnswers(2, c.eventAnswer);
        MarkAll();

        EXPECT_EQ(RollbackMounted(), c.result) << c.name;
        EXPECT_EQ(app->Exists(UPDT_RCPOWER_MARKER), c.markerAfter) << c.name;
        EXPECT_EQ(BootRom(), c.romAfter) << c.name;
        std::vector<appliance::BiosRequest> requests = NewRequests();
        ASSERT_EQ(requests.size(), c.offSent ? 1u : 0u) << c.name;
        if (c.offSent) {
            EXPECT_EQ(requests[0].EventCode(), 0x5600) << c.name;
        }
    }
    std::vector<std::string> messages = NewMessages();
    EXPECT_TRUE(Has(messages, "Failed to set RCPower off")) << Dump(messages);
}

// "updater -b DIR": the update alone, exit 0 unless it fails with -1; then the rollback runs
// on whatever lies at "/tmp/bootmnt" (nothing is mounted there) and the exit code is 21.
TEST_F(BiosTest, BiosModeOfTheUpdater) {
    ASSERT_NO_FATAL_FAILURE(StartBios());
    ASSERT_TRUE(app->InstallUpdater(kUpdater));
    struct Case {
        const char *name;
        const char *build;
        bool rom;
        bool bigRom;  // the image is larger than the boot partition's free space
        bool markerBefore;
        bool strayRom;  // a file "bios.ROM" in the unmounted "/tmp/bootmnt"
        int exitCode;
        const char *onPartition;
        bool markerAfter;
        bool strayAfter;
        std::vector<int64_t> events;
        std::vector<const char *> messages;
        std::vector<const char *> absent;
    } cases[] = {
        {"new image and RC power on", "1000", true, false, false, false, 0, "rom", true, false, {0x5500},
         {"BIOS upgrade finished!", "Set RCpower on"}, {"fail to upgrade BIOS"}},
        {"up to date", "3761", true, false, false, false, 0, "old", false, false, {},
         {"BIOS is up to date"}, {"fail to upgrade BIOS"}},
        {"image that does not fit: rollback", "1000", true, true, false, false, 21, "<missing>", false, false,
         {0x5500, 0x5600}, {"Failed to move bios rom, Err[1]", "fail to upgrade BIOS", "Set RCPower off"},
         {"fail to rollback bios"}},
        {"no image: rollback with a marker", "1000", false, false, true, true, 21, "old", false, false, {0x5600},
         {"fail to upgrade BIOS", "Set RCPower off", "Remove new bios ROM"}, {"fail to rollback bios"}},
        {"no image: rollback without a marker", "1000", false, false, false, true, 21, "old", false, true, {0x5600},
         {"fail to upgrade BIOS", "Can't remove /var/.updater_enable_rcpower", "fail to rollback bios"},
         {"Remove new bios ROM"}},
    };
    for (const Case &c : cases) {
        PutBootRom("old");
        ASSERT_TRUE(app->WriteFile("/etc.defaults/VERSION", VersionWithBuild(c.build)));
        app->Remove(std::string(kPatchDir) + "/bios.ROM");
        if (c.rom) {
            ASSERT_TRUE(app->WriteFile(std::string(kPatchDir) + "/bios.ROM",
                                       c.bigRom ? std::string(3 * 1024 * 1024, 'R') : std::string("rom")));
        }
        app->Remove(UPDT_RCPOWER_MARKER);
        if (c.markerBefore) {
            ASSERT_TRUE(app->WriteFile(UPDT_RCPOWER_MARKER, ""));
        }
        app->Remove("/tmp/bootmnt/bios.ROM");
        if (c.strayRom) {
            ASSERT_TRUE(app->WriteFile("/tmp/bootmnt/bios.ROM", "stray"));
        }
        app->SetBiosAnswers(0, 0);
        MarkAll();

        appliance::RunResult r = app->RunUpdater({"-b", kPatchDir}, kUpdater, "/");
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.err;
        EXPECT_EQ(BootRom().substr(0, 64), c.onPartition) << c.name;  // a cut image shows its start only
        EXPECT_EQ(app->Exists(UPDT_RCPOWER_MARKER), c.markerAfter) << c.name;
        EXPECT_EQ(app->Exists("/tmp/bootmnt/bios.ROM"), c.strayAfter) << c.name;
        std::vector<appliance::BiosRequest> requests = NewRequests();
        bool queried = c.rom;
        ASSERT_EQ(requests.size(), (queried ? 1 : 0) + c.events.size()) << c.name;
        for (size_t i = 0; i < c.events.size(); ++i)
            EXPECT_EQ(requests[(queried ? 1 : 0) + i].EventCode(), c.events[i]) << c.name;
        std::vector<std::string> messages = NewMessages();
        for (const char *m : c.messages) EXPECT_TRUE(Has(messages, m)) << c.name << ": " << m << "\n" << Dump(messages);
        for (const char *m : c.absent) EXPECT_FALSE(Has(messages, m)) << c.name << ": " << m << "\n" << Dump(messages);
        EXPECT_FALSE(app->Exists("/tmp/update.progress")) << c.name;
    }
}

}  // namespace
