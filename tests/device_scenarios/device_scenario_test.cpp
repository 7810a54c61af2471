// The scenarios that change storage, each described once and run in both kinds
// of appliance: a full update that moves the root image and one that
// decompresses it (-x), a failing install and a failed hand-over that roll the
// boot partition back, and the factory partition mode (-f). Each must end with
// the same exit code and the boot partition entirely new (verifying) or entirely
// old, the volume and factory partition as expected, nothing left mounted and
// the install count balanced; in the machine the FAT partition must also pass
// fsck.vfat -n.
#include <cctype>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "installed.h"
#include "support/log_match.h"
#include "device_scenario.h"

namespace {

using storage::Kind;
using Files = std::map<std::string, std::string>;

constexpr const char kPatchDir[] = "/volume1/upd@te";

/// The boot partition after the run: "new", "old" or what is wrong.
std::string BootState(const Files &now, const appliance::Config &config, const appliance::PatchSpec &patch) {
    Files old;
    for (const appliance::FileSpec &f : config.bootPartition->files) old[f.path] = f.content;
    if (now == old) return storage::VerifiesOnHost(now) ? "old" : "old, not verifying";
    Files images{{"zImage", *patch.zImage}, {"rd.gz", *patch.rdGz}, {"vendor", *patch.vender},
                 {"grub_cksum.velm", *patch.grubCksum}};
    for (const auto &[name, content] : images) {
        auto found = now.find(name);
        if (found == now.end() || found->second != content) return "mixed (" + name + ")";
    }
    if (now.size() != images.size() + 1) return "mixed (extra files)";
    return storage::VerifiesOnHost(now) ? "new" : "new, not verifying";
}

/// The lines of a checksum list that name `name`.
std::string LinesNaming(const std::string &list, const std::string &name) {
    std::istringstream in(list);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find(name) != std::string::npos) out += line + "\n";
    return out;
}

struct Case {
    std::string name;
    storage::Setup setup;
    int exitCode = 0;
    std::string boot;                   ///< "new" or "old"; empty: exactly `bootFiles`
    Files bootFiles;
    std::map<std::string, std::string> volume;  ///< path -> state; "<hda1.tgz>" the patch's root image
    std::map<std::string, std::string> factory;  ///< path -> content; "<lines NAME>" the patch's lines naming NAME
    std::vector<std::string> logged;    ///< LOG_ERR texts of "updater.c"
    std::string installFlag;            ///< exact bytes; empty: only balanced
    std::vector<std::string> messages;  ///< texts after the "updater.c:N " prefix of LOG_ERR lines
    std::vector<int64_t> biosEvents;    ///< event codes of the hardware-event requests, in order
    bool biosQueried = false;           ///< the BIOS device query came first
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

storage::Setup FullUpdate() {
    storage::Setup s;
    s.config = appliance::UpgradeableSystem();
    s.patch = appliance::UpgradePatch();
    s.volumePaths = {"/volume1/VelmUpgrade.tar.gz", "/volume1/VelmUpgrade.tar", "/volume1/upd@te/hda1.tgz",
                     "/volume1/velmb@ckup", "/volume1/checksum.velm"};
    return s;
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    {
        Case c;
        c.name = "UpdateMovesTheRootImage";
        c.setup = FullUpdate();
        // Too little room to decompress: the image is moved.
        c.setup.volume1FreeKiB = 8 * 1024;
        c.boot = "new";
        c.volume = {{"/volume1/VelmUpgrade.tar.gz", "<hda1.tgz>"},
                    {"/volume1/VelmUpgrade.tar", "<missing>"},
                    {"/volume1/upd@te/hda1.tgz", "<missing>"},
                    {"/volume1/velmb@ckup", "<missing>"}};
        c.logged = {"Congratulations!! The update has been completed!!"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "UpdateDecompressesTheRootImage";
        c.setup = FullUpdate();
        c.setup.args = {"-x"};
        c.boot = "new";
        c.volume = {{"/volume1/VelmUpgrade.tar", std::string(*c.setup.patch.hda1Bytes, '\0')},
                    {"/volume1/VelmUpgrade.tar.gz", "<missing>"},
                    {"/volume1/velmb@ckup", "<missing>"}};
        c.logged = {"Congratulations!! The update has been completed!!"};
        cases.push_back(c);
    }
    {
        // The patch's list lacks the ramdisk: the install fails and the old images come back.
        Case c;
        c.name = "FailingInstallRollsBack";
        c.setup = FullUpdate();
        c.setup.dropListLineOf = "rd.gz";
        c.exitCode = 16;
        c.boot = "old";
        c.volume = {{"/volume1/VelmUpgrade.tar.gz", "<missing>"}, {"/volume1/upd@te/hda1.tgz", "<hda1.tgz>"}};
        c.logged = {"Failed to accomplish the update! (errno = 16)"};
        cases.push_back(c);
    }
    {
        // A directory in the root image's place: the hand-over fails after the flash step.
        Case c;
        c.name = "FailedHandOverRollsBack";
        c.setup = FullUpdate();
        c.setup.directories = {"/volume1/VelmUpgrade.tar.gz"};
        c.setup.volume1FreeKiB = 8 * 1024;
        c.exitCode = 26;
        c.boot = "old";
        c.volume = {{"/volume1/velmb@ckup", "<missing>"}, {"/volume1/checksum.velm", "<missing>"}};
        c.logged = {"Fail to move/extract hda1 and packages!!", "Failed to accomplish the update! (errno = 26)"};
        cases.push_back(c);
    }
    {
        // A VS100 on build 5600 with boot loader version 3; the patch brings 4.
        Case c;
        c.name = "FactoryPartitionMode";
        c.setup.config = appliance::InstalledSystem();
        c.setup.config.version = "majorversion=\"6\"\nbuildnumber=\"5600\"\n";
        c.setup.patch = appliance::MatchingPatch();
        c.setup.patch.hda1Bytes.reset();
        c.setup.patch.biosRom.reset();
        c.setup.patch.texts.clear();
        c.setup.args = {"-f", kPatchDir};
        c.setup.cwd = "/";
        c.setup.factoryPaths = {"EFI/boot/VelmBootLoader.efi", "EFI/boot/checksum.velm", "GRUB_VER"};
        c.boot = "old";
        c.factory = {{"EFI/boot/VelmBootLoader.efi", *c.setup.patch.bootLoaderEfi},
                     {"EFI/boot/checksum.velm", "<lines VelmBootLoader.efi>"},
                     {"GRUB_VER", *c.setup.patch.grubVer}};
        // Read version, install, verify: three mounts, each given back.
        c.installFlag = "101010";
        cases.push_back(c);
    }
    {
        // "updater -b DIR" on a unit whose BIOS is older than the image, RC power off.
        Case c;
        c.name = "BiosMode";
        c.setup.config = appliance::InstalledSystem();
        c.setup.config.version = "majorversion=\"6\"\nminorversion=\"1\"\nbuildnumber=\"1000\"\n";
        c.setup.config.info = appliance::Config::DefaultInfo() + "enableRCPower=\"no\"\n";
        c.setup.config.biosQueryAnswer = 0;
        c.setup.config.biosEventAnswer = 0;
        appliance::PatchSpec &p = c.setup.patch;
        p.zImage.reset(), p.rdGz.reset(), p.grubCksum.reset(), p.hda1Bytes.reset();
        p.biosRom = "rom";
        c.setup.args = {"-b", kPatchDir};
        c.setup.cwd = "/";
        c.setup.systemPaths = {"/var/.updater_enable_rcpower"};
        for (const appliance::FileSpec &f : c.setup.config.bootPartition->files) c.bootFiles[f.path] = f.content;
        c.bootFiles["bios.ROM"] = "rom";
        c.volume = {{"/var/.updater_enable_rcpower", ""}};
        c.messages = {"BIOS upgrade finished!", "Set RCpower on"};
        c.biosQueried = true;
        c.biosEvents = {0x5500};
        cases.push_back(c);
    }
    return cases;
}

class StorageTest : public ::testing::TestWithParam<std::tuple<Kind, Case>> {};

TEST_P(StorageTest, EndsAsDescribed) {
    const auto &[kind, c] = GetParam();
    storage::Outcome out = storage::Run(kind, c.setup);
    ASSERT_EQ(out.error, "") << out.console;
    std::string syslog;
    for (const appliance::SyslogLine &l : out.syslog) syslog += "  <" + std::to_string(l.priority) + "> " + l.message + "\n";
    const std::string context = "syslog:\n" + syslog + "console:\n" + out.console;

    EXPECT_EQ(out.exitCode, c.exitCode) << context;
    if (c.boot.empty()) {
        EXPECT_EQ(out.boot, c.bootFiles);
    } else {
        EXPECT_EQ(BootState(out.boot, c.setup.config, c.setup.patch), c.boot) << context;
    }
    auto patchFiles = storage::PatchFiles(c.setup);
    ASSERT_TRUE(patchFiles.has_value());
    std::map<std::string, std::string> patch;
    for (const appliance::PatchFile &f : *patchFiles) patch[f.name] = f.content;
    for (const auto &[path, expected] : c.volume) {
        const std::string want = expected == "<hda1.tgz>" ? patch["hda1.tgz"] : expected;
        EXPECT_TRUE(out.volume[path] == want) << path << ": " << out.volume[path].size() << " bytes, "
                                              << out.volume[path].substr(0, 40);
    }
    for (const auto &[path, expected] : c.factory) {
        const std::string want = expected.rfind("<lines ", 0) == 0
                                     ? LinesNaming(patch["checksum.velm"], expected.substr(7, expected.size() - 8))
                                     : expected;
        EXPECT_EQ(out.factory[path], want) << path;
    }
    for (const std::string &text : c.logged) {
        bool found = false;
        for (const appliance::SyslogLine &l : out.syslog)
            found |= l.priority == 3 && logmatch::HasPrefixAndText(l.message, "updater.c", false, text);
        EXPECT_TRUE(found) << text << "\n" << context;
    }
    for (const std::string &text : c.messages) {
        bool found = false;
        for (const appliance::SyslogLine &l : out.syslog)
            found |= l.priority == 3 && l.message.rfind("updater.c:", 0) == 0 &&
                     l.message.compare(l.message.find(' ') + 1, text.size(), text) == 0;
        EXPECT_TRUE(found) << text << "\n" << context;
    }
    if (!c.biosEvents.empty() || c.biosQueried) {
        std::vector<int64_t> events;
        for (const appliance::BiosRequest &r : out.biosRequests)
            if (r.request == 0xC0904B01) events.push_back(r.EventCode());
        EXPECT_EQ(events, c.biosEvents);
        ASSERT_FALSE(out.biosRequests.empty());
        EXPECT_EQ(out.biosRequests[0].request == 0xC0044BDA, c.biosQueried);
    }
    EXPECT_FALSE(out.bootMountLeft);
    if (!c.installFlag.empty()) {
        EXPECT_EQ(out.installFlag, c.installFlag);
    } else {
        for (size_t i = 0; i < out.installFlag.size(); ++i) EXPECT_EQ(out.installFlag[i], i % 2 ? '0' : '1') << out.installFlag;
        EXPECT_EQ(out.installFlag.size() % 2, 0u) << out.installFlag;
    }
    if (kind == Kind::Machine) {
        EXPECT_EQ(out.fatCheck, "clean");
    }
    std::cout << "[ storage ] " << c.name << " " << (kind == Kind::Machine ? "machine" : "simulated") << " "
              << out.seconds << " s" << std::endl;
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Kind, Case>> &info) {
    return std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Simulated, StorageTest, ::testing::Combine(::testing::Values(Kind::Simulated),
                                                                    ::testing::ValuesIn(Cases())),
                         CaseName);
#ifdef STORAGE_IN_MACHINE
INSTANTIATE_TEST_SUITE_P(Machine, StorageTest, ::testing::Combine(::testing::Values(Kind::Machine),
                                                                  ::testing::ValuesIn(Cases())),
                         CaseName);
#endif

}  // namespace
