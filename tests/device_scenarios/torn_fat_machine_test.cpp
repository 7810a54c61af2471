// A FAT torn by a power cut inside the driver's write-back, on the boot and the factory
// partition before an update: the first FAT copy has a file's clusters free while its
// directory entry and the second copy still hold them, and a chain no file owns is
// allocated. Written through as it is, the
// driver fails the update for ever; the update repairs each partition before it mounts
// it, ends 0 with the new set verifying, and leaves both partitions clean.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/boot_state.h"
#include "hostfile.h"
#include "installed.h"
#include "platform/proc/shellquote.h"
#include "device_scenario.h"
#include "vm_appliance.h"

namespace {

unsigned Le16(const std::string &b, size_t at) {
    return static_cast<unsigned char>(b[at]) | static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8;
}
unsigned Le32(const std::string &b, size_t at) { return Le16(b, at) | Le16(b, at + 2) << 16; }

// The clusters of `path` on the FAT image, as mtools lists them ("::/a <2-4 9>").
std::vector<unsigned> Clusters(const std::string &image, const std::string &path) {
    const std::string command = "MTOOLS_SKIP_CHECK=1 mshowfat -i " + ShellQuote(image.c_str()) + " " +
                                ShellQuote(("::/" + path).c_str()) + " 2>/dev/null";
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    std::vector<unsigned> clusters;
    size_t open = out.find('<'), close = out.find('>');
    if (open == std::string::npos || close == std::string::npos || close < open) return clusters;
    std::string ranges = out.substr(open + 1, close - open - 1);
    for (char *range = ranges.data(); *range;) {
        char *end;
        unsigned first = static_cast<unsigned>(strtoul(range, &end, 10)), last = first;
        if (end == range) break;
        if (*end == '-') last = static_cast<unsigned>(strtoul(end + 1, &end, 10));
        for (unsigned c = first; c <= last; ++c) clusters.push_back(c);
        range = end + (*end == ' ');
    }
    return clusters;
}

// Tears the FAT12 or FAT16 image as a cut inside the driver's write-back leaves it: the
// clusters of `path` free in the first FAT while its directory entry and the second copy
// still hold them, and the last cluster allocated in both copies with no file owning it
// (a new file's chain written before its directory entry). False on failure.
bool Tear(const std::string &image, const std::string &path) {
    std::vector<unsigned> clusters = Clusters(image, path);
    auto bytes = vm::ReadHostFile(image);
    if (clusters.empty() || !bytes || bytes->size() < 512) return false;
    std::string &b = *bytes;
    const unsigned sectorSize = Le16(b, 11), perCluster = static_cast<unsigned char>(b[13]), reserved = Le16(b, 14);
    const unsigned fats = static_cast<unsigned char>(b[16]), rootEntries = Le16(b, 17);
    const unsigned total = Le16(b, 19) ? Le16(b, 19) : Le32(b, 32), fatSize = Le16(b, 22);
    if (!sectorSize || !perCluster || !fatSize || fats < 2) return false;  // FAT32 is not made here
    const unsigned data = reserved + fats * fatSize + (rootEntries * 32 + sectorSize - 1) / sectorSize;
    const unsigned count = (total - data) / perCluster;
    const bool fat12 = count < 4085;
    // Sets the entry of cluster c in FAT copy n.
    auto set = [&](unsigned n, unsigned c, unsigned value) {
        size_t at = (static_cast<size_t>(reserved) + n * fatSize) * sectorSize + (fat12 ? c + c / 2 : 2 * c);
        unsigned word = Le16(b, at);
        word = !fat12 ? value : (c & 1) ? (word & 0x000F) | (value << 4) : (word & 0xF000) | (value & 0x0FFF);
        b[at] = static_cast<char>(word & 0xFF);
        b[at + 1] = static_cast<char>(word >> 8);
    };
    for (unsigned c : clusters) set(0, c, 0);
    const unsigned last = count + 1, endOfChain = fat12 ? 0xFFF : 0xFFFF;
    set(0, last, endOfChain);
    set(1, last, endOfChain);
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(out);
}

struct TornCase {
    const char *name;
    const char *bootFile;     // torn on the boot partition
    const char *factoryFile;  // torn on the factory partition
};

void PrintTo(const TornCase &c, std::ostream *out) { *out << c.name; }

class TornFatMachineTest : public ::testing::TestWithParam<TornCase> {};

TEST_P(TornFatMachineTest, UpdateRepairsTheTornPartitionsAndEndsNew) {
    const TornCase &c = GetParam();
    storage::Setup setup;
    setup.config = appliance::UpgradeableSystem();
    setup.patch = appliance::UpgradePatch();
    bootstate::Files oldBoot;
    for (const appliance::FileSpec &f : setup.config.bootPartition->files) oldBoot[f.path] = f.content;
    auto files = storage::PatchFiles(setup);
    ASSERT_TRUE(files.has_value());
    for (const appliance::PatchFile &f : *files)
        setup.config.volumes[0].files.push_back({std::string("upd@te/") + f.name, f.content, f.mode});
    vm::Layout layout;
    layout.fatBoot = true;
    std::string error;
    auto app = vm::VmAppliance::Create(setup.config, error, layout);
    ASSERT_NE(app, nullptr) << error;

    ASSERT_TRUE(Tear(app->ImagePath("/dev/velmboot2"), c.bootFile));
    ASSERT_TRUE(Tear(app->ImagePath("/dev/velmboot1"), c.factoryFile));
    ASSERT_NE(app->CheckFileSystem("/dev/velmboot2"), "clean");
    ASSERT_NE(app->CheckFileSystem("/dev/velmboot1"), "clean");

    vm::Result r = app->Run("run_traced /volume1/upd@te /volume1/upd@te/updater\n");
    ASSERT_TRUE(r.done) << r.error << "\n" << r.console;
    EXPECT_EQ(std::strtol(r.out["exit"].c_str(), nullptr, 10), 0) << r.console;

    bootstate::Files boot;
    for (const std::string &name : app->ListPartition("/dev/velmboot2").value_or(std::vector<std::string>{}))
        boot[name] = app->ReadPartitionFile("/dev/velmboot2", "/" + name).value_or("<unreadable>");
    EXPECT_EQ(bootstate::ClassifyFiles(boot, oldBoot, setup.patch, storage::VerifiesOnHost), "new");
    std::map<std::string, std::string> loader;
    for (const char *name : {"VelmBootLoader.efi", "checksum.velm"})
        loader[name] = app->ReadPartitionFile("/dev/velmboot1", std::string("EFI/boot/") + name).value_or("<unreadable>");
    EXPECT_EQ(loader["VelmBootLoader.efi"], *setup.patch.bootLoaderEfi);
    EXPECT_TRUE(storage::VerifiesOnHost(loader));
    EXPECT_EQ(app->CheckFileSystem("/dev/velmboot2"), "clean");
    EXPECT_EQ(app->CheckFileSystem("/dev/velmboot1"), "clean");
    // The chain no file owned is not left behind as a file of the repair.
    for (const char *device : {"/dev/velmboot2", "/dev/velmboot1"})
        for (const std::string &name : app->ListPartition(device).value_or(std::vector<std::string>{}))
            EXPECT_NE(name.rfind("FSCK", 0), 0u) << device << ": " << name;
    // Each partition was repaired once, at its first mount.
    for (const char *device : {"/dev/velmboot2", "/dev/velmboot1"}) {
        int repairs = 0;
        for (const appliance::SyslogLine &l : app->Syslog())
            repairs += l.message.find("boot/boot_lock(") == 0 &&
                       l.message.find(std::string("repaired the FAT of ") + device + ":") != std::string::npos;
        EXPECT_EQ(repairs, 1) << device;
    }
}

// The kernel, which the backup reads and the install replaces, and the boot loader, which
// the factory update replaces.
INSTANTIATE_TEST_SUITE_P(Machine, TornFatMachineTest,
                         ::testing::Values(TornCase{"KernelAndBootLoader", "zImage", "EFI/boot/VelmBootLoader.efi"}),
                         [](const ::testing::TestParamInfo<TornCase> &info) { return std::string(info.param.name); });

}  // namespace
