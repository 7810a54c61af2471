// Power cuts in the virtual machine: a run's every write and flush is logged on the one
// disk that holds the factory partition, the boot partition and the data volume (one log
// orders them all); the disk is rebuilt at every prefix of the log (a cut after that many
// operations) and at the last flush (a volatile write cache lost), the machine boots on
// each distinct state and runs the same update again. Each ends as the kill table does:
// the partitions verifying and entirely old or entirely new (new only after success),
// nothing mounted, fsck.vfat -n finding nothing beyond the dirty bit, the volume clean.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include "../tools/run_program.h"
#include "crashcheck.h"
#include "disk.h"
#include "machine.h"
#include "patch.h"
#include "states.h"
#include "writelog.h"

namespace {

using crashcheck::Files;

/// Findings on one line, shortened for the table.
std::string OneLine(std::string text) {
    for (char &ch : text)
        if (ch == '\n') ch = '/';
    return text.size() > 160 ? text.substr(0, 160) + "..." : text;
}

constexpr uint64_t kFactoryKiB = 8 * 1024;
constexpr uint64_t kBootKiB = 16 * 1024;
constexpr uint64_t kVolumeKiB = 24 * 1024;

/// Files of a partition with "checksum.velm" lines for `listed` (of one folder).
Files WithList(Files files, const std::string &folder, const std::vector<std::string> &listed, uint64_t seed) {
    std::string list;
    for (const std::string &name : listed) {
        const std::string &content = files.at(folder + name);
        list += appliance::ChecksumLine(name, content, (seed++ * 7919) % content.size());
    }
    files[folder + "checksum.velm"] = list;
    return files;
}

/// The installed boot and factory partitions, as the simulated appliance's installed system has them.
Files InstalledBoot() {
    return WithList({{"zImage", "installed kernel image\n"},
                     {"rd.gz", "installed ramdisk image\n"},
                     {"vendor", "installed vendor data\n"},
                     {"grub_cksum.velm", "installed grub checksum data\n"}},
                    "", {"zImage", "rd.gz", "vendor", "grub_cksum.velm"}, 3);
}

Files InstalledFactory() {
    Files files = WithList({{"EFI/boot/VelmBootLoader.efi", "installed boot loader\n"}}, "EFI/boot/",
                           {"VelmBootLoader.efi"}, 5);
    files["EFI/boot/grub.conf"] = "timeout=0\n";
    files["startup.nsh"] = "installed startup script\n";
    files["FvUpdateSpi.efi"] = "installed flash updater\n";
    files = WithList(files, "", {"startup.nsh", "FvUpdateSpi.efi"}, 9);
    files["GRUB_VER"] = "GRUB_VERSION=\"3\"\n";
    return files;
}

/// The patch of the factory partition mode: a new boot loader, start-up script and flash updater.
Files FactoryPatch() {
    Files files = {{"VelmBootLoader.efi", "new boot loader\n"},
                   {"startup.nsh", "new startup script\n"},
                   {"FvUpdateSpi.efi", "new flash updater\n"},
                   {"GRUB_VER", "GRUB_VERSION=\"4\"\n"}};
    std::string version;
    for (const auto &[key, value] : appliance::PatchSpec::DefaultVersion()) version += key + "=\"" + value + "\"\n";
    files["VERSION"] = version;
    return WithList(files, "", {"VERSION", "VelmBootLoader.efi", "startup.nsh", "FvUpdateSpi.efi", "GRUB_VER"}, 1);
}

/// Runs a host tool; true when it ended 0 (its output goes to the test log otherwise).
bool Tool(const std::vector<std::string> &argv, const TempDir &scratch) {
    ProgramResult r = RunProgram(argv, scratch);
    if (r.exitCode != 0) std::cerr << argv[0] << " ended " << r.exitCode << ": " << r.out << r.err << "\n";
    return r.exitCode == 0;
}

bool MakeFat(const std::string &image, uint64_t sizeKiB, const Files &files, const TempDir &scratch) {
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    std::filesystem::remove(image);
    if (!Tool({"/usr/sbin/mkfs.vfat", "-C", image, std::to_string(sizeKiB)}, scratch)) return false;
    std::set<std::string> folders;
    for (const auto &[path, content] : files) {
        std::string made;
        for (const auto &part : std::filesystem::path(path).parent_path()) {
            made += "/" + part.string();
            if (folders.insert(made).second && !Tool({"/usr/bin/mmd", "-i", image, "::" + made}, scratch)) return false;
        }
        WriteFile(scratch / "staged", content);
        if (!Tool({"/usr/bin/mcopy", "-i", image, scratch / "staged", "::/" + path}, scratch)) return false;
    }
    return true;
}

/// An ext4 volume with its journal, as the appliance's data volumes have one.
bool MakeVolume(const std::string &image, uint64_t sizeKiB, const Files &files, const TempDir &scratch) {
    const std::string stage = scratch / "volume";
    std::filesystem::remove_all(stage);
    for (const auto &[path, content] : files) {
        std::filesystem::create_directories(std::filesystem::path(stage + "/" + path).parent_path());
        WriteFile(stage + "/" + path, content);
        std::filesystem::permissions(stage + "/" + path, std::filesystem::perms(0755));
    }
    std::filesystem::create_directories(stage);
    std::filesystem::remove(image);
    return Tool({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", "-m", "0", "-E", "root_owner=0:0", "-d", stage, image,
                 std::to_string(sizeKiB) + "k"},
                scratch);
}

/// What one row of the table runs.
struct CutCase {
    const char *label;
    const char *command;   // the run, in the guest, with the patch directory prepared
    bool readOnlyVolume;   // the run only reads the volume: mounted read-only while logged
    int loggedCode;        // exit code of the logged run
    const char *target;    // the partition the run changes: "boot" or "factory"
};

const CutCase kCases[] = {
    {"factory partition mode", "cd / && /volume1/upd@te/updater -f /volume1/upd@te", true, 0, "factory"},
};

void PrintTo(const CutCase &c, std::ostream *out) { *out << c.label; }

/// The guest side: device nodes of the partitions, the volume, the kernel's appliance files.
std::string GuestSetup(bool readOnlyVolume) {
    return std::string("node() { mknod \"$2\" b $(tr ':' ' ' < /sys/class/block/$1/dev); }\n"
                       "node vdb1 /dev/velmboot1 && node vdb2 /dev/velmboot2 || echo '@@FAIL nodes'\n"
                       "mkdir -p /volume1 /etc.defaults /var/log /usr/bin\n"
                       "mount -t ext4 ") +
           (readOnlyVolume ? "-o ro " : "") +
           "/dev/vdb3 /volume1 || echo '@@FAIL volume'\n"
           "mount -t tmpfs kernel /proc/sys/kernel && : > /proc/sys/kernel/velm_install_flag || echo '@@FAIL kernel'\n"
           "echo QN417+ > /proc/sys/kernel/velm_hw_version\n"
           "cp VERSION.installed /etc.defaults/VERSION && cp cksum /usr/bin/cksum || echo '@@FAIL files'\n";
}

/// The guest's report after a run: its exit code and the mount table's entries at the mount point.
const char kReport[] = "echo \"@@RUN $rc\"\n"
                       "echo \"@@MOUNTED $(grep -c ' /tmp/bootmnt ' /proc/mounts)\"\n";

struct Outcome {
    bool ran = false;
    std::vector<int> codes;
    std::vector<int> mounted;
    std::string console;
};

class PowerCutTest : public ::testing::TestWithParam<CutCase> {
protected:
    TempDir scratch;
    const std::string updpatch = UPDPATCH_BINARY;
    std::vector<powercut::Extent> extents;  // factory, boot, volume
    std::string first = scratch / "first.img";
    Files oldFactory = InstalledFactory(), oldBoot = InstalledBoot();
    Files newFactory, newBoot;

    void SetUp() override {
        Files volume;
        for (const auto &[name, content] : FactoryPatch()) volume[std::string("upd@te/") + name] = content;
        volume["upd@te/updater"] = ReadFile(UPDATER_BINARY);
        ASSERT_TRUE(MakeFat(scratch / "factory.img", kFactoryKiB, oldFactory, scratch));
        ASSERT_TRUE(MakeFat(scratch / "boot.img", kBootKiB, oldBoot, scratch));
        ASSERT_TRUE(MakeVolume(scratch / "volume.img", kVolumeKiB, volume, scratch));
        std::string error;
        ASSERT_TRUE(powercut::AssembleDisk({{scratch / "factory.img", "c"}, {scratch / "boot.img", "c"},
                                            {scratch / "volume.img", "83"}},
                                           first, extents, error))
            << error;
        ASSERT_EQ(extents.size(), 3U);
    }

    vm::Scenario Scenario(const CutCase &c, bool logged, int runs) {
        vm::Scenario s;
        s.main = GuestSetup(logged && c.readOnlyVolume);
        if (!logged) {
            // The patch directory as the upgrade machinery leaves it, for every later run.
            s.main += "rm -rf /volume1/upd@te && cp -a patch /volume1/upd@te || echo '@@FAIL patch'\n";
        }
        for (int i = 0; i < runs; ++i) s.main += std::string(c.command) + "\nrc=$?\n" + kReport;
        if (!(logged && c.readOnlyVolume)) s.main += "sync\n";
        if (!logged) s.main += "umount /volume1 || echo '@@FAIL umount'\n";
        s.files.push_back({"VERSION.installed", "majorversion=\"6\"\nbuildnumber=\"2000\"\n", 0644});
        for (const auto &[name, content] : FactoryPatch()) s.files.push_back({"patch/" + name, content, 0644});
        s.hostFiles.emplace_back("patch/updater", UPDATER_BINARY);
        s.hostFiles.emplace_back("cksum", APPLIANCE_CKSUM);
        return s;
    }

    Outcome Run(const CutCase &c, const std::string &disk, const std::string &log, int runs) {
        vm::Result r = vm::Run({{disk, log}}, Scenario(c, !log.empty(), runs));
        Outcome o;
        o.console = r.console;
        o.ran = r.done && r.Markers("FAIL").empty();
        for (const std::string &code : r.Markers("RUN")) o.codes.push_back(std::stoi(code));
        for (const std::string &n : r.Markers("MOUNTED")) o.mounted.push_back(std::stoi(n));
        return o;
    }

    /// The factory and boot partitions of `disk`: their files and fsck.vfat's findings.
    struct Partitions {
        Files factory, boot;
        std::string findings;  // fsck.vfat -n beyond the dirty bit, mtools errors, e2fsck on the volume
    };
    Partitions Read(const std::string &disk, bool checkVolume) {
        Partitions p;
        const std::string part = scratch / "part.img";
        for (int i = 0; i < 2; ++i) {
            if (!crashcheck::CutPartition(disk, extents[i].offset, extents[i].length, part)) {
                p.findings += "cannot cut partition\n";
                continue;
            }
            const std::string name = i == 0 ? "factory" : "boot";
            const std::string fsck = crashcheck::FatFindings(part);
            if (!fsck.empty()) p.findings += name + ": " + fsck;
            std::string error;
            if (!crashcheck::ReadFatTree(part, i == 0 ? p.factory : p.boot, error)) p.findings += name + ": " + error;
        }
        if (checkVolume) {
            if (!crashcheck::CutPartition(disk, extents[2].offset, extents[2].length, part)) return p;
            const std::string e2 = crashcheck::Ext4Findings(part);
            if (!e2.empty()) p.findings += "volume: " + e2;
        }
        std::filesystem::remove(part);
        return p;
    }

    std::string Classify(const Partitions &p) {
        return "factory " + crashcheck::Classify(p.factory, oldFactory, newFactory, updpatch) + ", boot " +
               crashcheck::Classify(p.boot, oldBoot, newBoot, updpatch);
    }
};

TEST_P(PowerCutTest, EveryCutOfTheLogEndsOldOrNewAfterTheSameRunAgain) {
    const CutCase &c = GetParam();
    // The logged run, whole.
    const std::string logged = scratch / "logged.img", log = scratch / "logged.log";
    std::filesystem::copy_file(first, logged);
    Outcome full = Run(c, logged, log, 1);
    ASSERT_TRUE(full.ran) << full.console;
    ASSERT_EQ(full.codes, std::vector<int>{c.loggedCode}) << full.console;
    Partitions end = Read(logged, false);
    newFactory = end.factory;
    newBoot = end.boot;
    ASSERT_EQ(crashcheck::Classify(newFactory, oldFactory, newFactory, updpatch), c.target == std::string("factory") ? "new" : "old");
    EXPECT_EQ(end.findings, "");

    std::optional<vm::WriteLog> parsed = vm::ReadWriteLog(log);
    ASSERT_TRUE(parsed.has_value());
    std::string error;
    std::optional<std::vector<powercut::Digest>> digests = powercut::PrefixDigests(*parsed, log, first, error);
    ASSERT_TRUE(digests.has_value()) << error;
    const std::vector<std::vector<size_t>> states = powercut::DistinctStates(*digests);
    const size_t lastFlush = powercut::LastFlushPrefix(*parsed);
    std::cout << "[ power cut ] " << c.label << ": " << parsed->entries.size() << " operations, "
              << parsed->Writes() << " writes, " << parsed->Flushes() << " flushes; " << states.size()
              << " distinct states of " << digests->size() << " prefixes; last flush after operation " << lastFlush
              << std::endl;

    // Host checks first, at every distinct state; then the same run again on each.
    int needed = 0;
    const std::string state = scratch / "state.img";
    for (const std::vector<size_t> &group : states) {
        const size_t prefix = group.front();
        const bool atLastFlush = std::find(group.begin(), group.end(), lastFlush) != group.end();
        std::filesystem::remove(state);
        std::filesystem::copy_file(first, state);
        ASSERT_TRUE(vm::ReplayWriteLog(*parsed, log, prefix, state));
        Partitions cut = Read(state, !c.readOnlyVolume);
        const std::string atCut = Classify(cut);
        const bool settled = cut.findings.empty() && atCut.find("mixed") == std::string::npos &&
                             atCut.find("not verifying") == std::string::npos;
        needed += !settled;

        Outcome again = Run(c, state, "", 1);
        Partitions after = Read(state, true);
        const std::string result = Classify(after);
        std::ostringstream row;
        row << "prefix" << (group.size() > 1 ? "es" : "");
        for (size_t n : group) row << (n == prefix ? " " : ",") << n;
        row
            << (atLastFlush ? " (last flush)" : "") << " | at the cut: " << atCut
            << (cut.findings.empty() ? "" : "; findings: " + OneLine(cut.findings)) << " | same run: exit "
            << (again.codes.empty() ? -1 : again.codes.front()) << ", " << result
            << (after.findings.empty() ? "" : "; findings: " + OneLine(after.findings));
        std::cout << "[ power cut ] " << row.str() << std::endl;
        SCOPED_TRACE(row.str());
        ASSERT_TRUE(again.ran) << again.console;
        ASSERT_EQ(again.codes.size(), 1U) << again.console;
        EXPECT_EQ(again.mounted, std::vector<int>{0});
        EXPECT_EQ(after.findings, "");
        if (again.codes.front() == 0) {
            EXPECT_EQ(result, c.target == std::string("factory") ? "factory new, boot old" : "factory old, boot new");
        } else {
            EXPECT_EQ(result, "factory old, boot old") << again.console;
        }
    }
    std::cout << "[ power cut ] " << c.label << ": " << states.size() << " distinct states, " << needed
              << " needed the re-run" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Runs, PowerCutTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CutCase> &info) {
                             std::string name;
                             for (const char *p = info.param.label; *p; ++p)
                                 if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

}  // namespace
