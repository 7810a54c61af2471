// Power cuts in the virtual machine: a run's every write and flush is logged on the one
// disk that holds the factory partition, the boot partition and the data volume (one log
// orders them all); the disk is rebuilt at every prefix of the log (a cut after that many
// operations) and at the last flush (a volatile write cache lost), the machine boots on
// each distinct state and runs the same update again. Each ends as the kill table does:
// the partitions verifying and entirely old or entirely new (new only after success),
// nothing mounted, fsck.vfat -n finding nothing beyond the dirty bit, the volume clean.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "support/run_program.h"
#include "crashcheck.h"
#include "installed.h"
#include "machine.h"
#include "patch.h"
#include "states.h"
#include "vm_appliance.h"
#include "writelog.h"

namespace {

using crashcheck::Files;

/// CPU seconds of this process and its reaped children (the machines) so far.
double CpuSeconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage usage {};
        getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

/// The load average over the last minute.
double LoadAverage() {
    double load[1] = {};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

/// Findings on one line, shortened for the table.
std::string OneLine(std::string text) {
    for (char &ch : text)
        if (ch == '\n') ch = '/';
    return text.size() > 160 ? text.substr(0, 160) + "..." : text;
}


/// The appliance of a row: its Config, the patch, the run.
struct CutCase {
    const char *label;
    bool factoryMode;  // "-f": the factory partition mode, which only reads the volume
    bool rollback;     // the logged run fails after the flash step and rolls back (26)
};

const CutCase kCases[] = {
    {"factory partition mode", true, false},
    {"update run", false, false},
    {"update run rolled back", false, true},
};

void PrintTo(const CutCase &c, std::ostream *out) { *out << c.label; }

constexpr const char kPatchDir[] = "/volume1/upd@te";

appliance::Config ConfigOf(const CutCase &c) {
    appliance::Config config = c.factoryMode ? appliance::InstalledSystem() : appliance::UpgradeableSystem();
    // A VS100 on build 5600 with boot loader version 3: the patch's 4 is installed.
    if (c.factoryMode) config.version = "majorversion=\"6\"\nbuildnumber=\"5600\"\n";
    config.volumes[0].sizeKiB = 48 * 1024;
    // The factory partition mode only reads the volume: read-only, its log holds the FAT writes alone.
    config.volumes[0].readOnly = c.factoryMode;
    return config;
}

appliance::PatchSpec PatchOf(const CutCase &c) {
    appliance::PatchSpec patch = c.factoryMode ? appliance::MatchingPatch() : appliance::UpgradePatch();
    if (c.factoryMode) {
        patch.hda1Bytes.reset();
        patch.biosRom.reset();
        patch.texts.clear();
    }
    return patch;
}

/// The patch files with the updater, as the storage scenarios build them. The program is the
/// build's, without its debug sections; POWERCUT_UPDATER names another build of it, to compare
/// two builds' flush counts.
std::vector<appliance::PatchFile> PatchFiles(const appliance::PatchSpec &recipe) {
    std::vector<appliance::PatchFile> files = appliance::BuildPatch(recipe).value_or(std::vector<appliance::PatchFile>{});
    const char *other = getenv("POWERCUT_UPDATER");
    files.push_back({"updater", ReadFile(other ? other : GUEST_UPDATER), 0755, false});
    return files;
}

/// The boot partition a good update leaves: the patch's images under their partition names
/// and a list (its content is judged by verifying it).
Files PatchBoot(const CutCase &c) {
    const appliance::PatchSpec p = PatchOf(c);
    return {{"zImage", p.zImage.value_or("")},
            {"rd.gz", p.rdGz.value_or("")},
            {"vendor", p.vender.value_or("")},
            {"grub_cksum.velm", p.grubCksum.value_or("")},
            {"checksum.velm", ""}};
}

/// The run's command in the guest.
std::string RunCommand(const CutCase &c) {
    return c.factoryMode ? std::string("run_traced / ") + kPatchDir + "/updater -f " + kPatchDir + "\n"
                         : std::string("run_traced ") + kPatchDir + " " + kPatchDir + "/updater\n";
}

/// Puts the patch back before a run after a cut or a fault (an update run may have handed it
/// over). The factory mode only reads the volume, mounted read-only as in the logged run: its
/// patch is as the volume's first image holds it, nothing to put back.
std::string RestorePatch(const CutCase &c) {
    if (c.factoryMode) return "";
    return std::string("rm -rf ") + kPatchDir + " && cp -a patch " + kPatchDir + " || echo '@@FAIL patch'\n";
}

/// After a run: what is mounted at the mount point, and a copy of the boot partition's files
/// (not in the factory mode, which never writes it: the host reads it at the end).
std::string Report(const CutCase &c, int run) {
    const std::string n = std::to_string(run);
    std::string mounted = "echo \"@@MOUNTED $(grep -c ' /tmp/bootmnt ' /proc/mounts)\"\n";
    if (c.factoryMode) return mounted;
    return mounted +
           "mkdir -p /tmp/peek /out/boot" + n + " && busybox mount -t vfat -o ro /dev/velmboot2 /tmp/peek && cp -a /tmp/peek/. /out/boot" + n +
           "/ && busybox umount /tmp/peek || echo '@@FAIL peek'\n";
}

/// Makes the next runs fail after the flash step (the hand-over, 26: a directory where the
/// package goes, in place of one an earlier good run handed over) or lets them through.
std::string FailHandOver(bool fail) {
    return fail ? "rm -rf /volume1/VelmUpgrade.tar.gz && mkdir -p /volume1/VelmUpgrade.tar.gz && adjust_free /volume1 8192 || echo '@@FAIL blocker'\n"
                : "rm -rf /volume1/VelmUpgrade.tar.gz\n";
}

/// Writes a mark outside every partition and writes it back at once (no cache flush is sent):
/// where the run ended, in the log.
const char kEndMark[] = "POWERCUT-RUN-ENDED";
std::string EndMark() {
    return std::string("node /dev/sysdisk /sys/block/$(disk 1) && printf '") + kEndMark +
           "' | dd of=/dev/sysdisk bs=512 seek=100 count=1 conv=sync 2>/dev/null &&\n"
           "blockdev --flushbufs /dev/sysdisk || echo '@@FAIL mark'\n";
}

/// Index of the entry that writes the end mark; nullopt without one.
std::optional<size_t> EndMarkEntry(const vm::WriteLog &log, const std::string &logPath) {
    const std::string bytes = ReadFile(logPath);
    for (size_t i = 0; i < log.entries.size(); ++i) {
        const vm::LogEntry &e = log.entries[i];
        if (!e.Write() || e.sector > 100 || e.sector + e.sectors <= 100) continue;
        if (bytes.compare(e.dataOffset + (100 - e.sector) * log.sectorSize, strlen(kEndMark), kEndMark) == 0) return i;
    }
    return std::nullopt;
}

/// States of a row that scripts/test runs beside the one at the last flush (seeded); every
/// state with POWERCUT_ALL=1, `n` with POWERCUT_SAMPLE=n.
constexpr size_t kCutSample = 1;

/// The size of a row's seeded sample: POWERCUT_SAMPLE when set, otherwise `standard`.
size_t SampleSize(size_t standard) {
    const char *n = getenv("POWERCUT_SAMPLE");
    return n && *n ? static_cast<size_t>(std::strtoul(n, nullptr, 10)) : standard;
}

class PowerCutTest : public ::testing::TestWithParam<CutCase> {
protected:
    TempDir scratch;
    const std::string updpatch = UPDPATCH_BINARY;
    std::unique_ptr<vm::VmAppliance> app;
    vm::Extent factory, boot, volume;
    std::string first = scratch / "first.img";
    Files oldFactory, oldBoot, newFactory, newBoot;

    void SetUp() override {
        const CutCase &c = GetParam();
        appliance::Config config = ConfigOf(c);
        for (const appliance::PatchFile &f : PatchFiles(PatchOf(c)))
            config.volumes[0].files.push_back({std::string(kPatchDir + 9) + "/" + f.name, f.content, f.mode});
        std::string error;
        app = vm::VmAppliance::Create(config, error, vm::Layout{true, true, true});
        ASSERT_TRUE(app) << error;
        factory = app->PartitionExtent("/dev/velmboot1").value_or(vm::Extent{});
        boot = app->PartitionExtent("/dev/velmboot2").value_or(vm::Extent{});
        volume = app->PartitionExtent("/volume1").value_or(vm::Extent{});
        ASSERT_GT(volume.length, 0U);
        second = vm::VmAppliance::Create(config, error, vm::Layout{true, true, true});
        ASSERT_TRUE(second) << error;
        std::filesystem::copy_file(app->ImagePath("system"), first);
        for (const appliance::PatchFile &f : PatchFiles(PatchOf(c)))
            guestFiles.push_back({"patch/" + f.name, f.content, f.mode});
        Partitions at = Read(first);
        ASSERT_EQ(at.findings, "");
        oldFactory = at.factory;
        oldBoot = at.boot;
    }

    /// The factory and boot partitions of `disk`: their files, and what the checkers found.
    struct Partitions {
        Files factory, boot;
        std::string findings;  // fsck.vfat -n beyond the dirty bit, mtools errors, e2fsck on the volume
    };
    /// The factory and boot partitions of `disk` and its volume, checked on copies (the volume's
    /// journal is replayed in place).
    Partitions Read(const std::string &disk) const {
        Partitions p;
        TempDir dir;
        const std::pair<const char *, const vm::Extent *> parts[] = {{"factory", &factory}, {"boot", &boot}, {"volume", &volume}};
        for (const auto &[name, extent] : parts)
            if (!crashcheck::CutPartition(disk, extent->offset, extent->length, dir / (std::string(name) + ".img")))
                return Partitions{{}, {}, "cannot cut the partitions\n"};
        for (const char *name : {"factory", "boot"}) {
            const std::string part = dir / (std::string(name) + ".img");
            const std::string fsck = crashcheck::FatFindings(part);
            if (!fsck.empty()) p.findings += std::string(name) + ": " + fsck;
            std::string error;
            if (!crashcheck::ReadFatTree(part, name == std::string("factory") ? p.factory : p.boot, error))
                p.findings += std::string(name) + ": " + error;
        }
        const std::string e2 = crashcheck::Ext4FindingsInPlace(dir / "volume.img");
        if (!e2.empty()) p.findings += "volume: " + e2;
        return p;
    }

    std::string Classify(const Files &f, const Files &b) const {
        return "factory " + crashcheck::Classify(f, oldFactory, newFactory, updpatch) + ", boot " +
               crashcheck::Classify(b, oldBoot, newBoot, updpatch);
    }

public:
    /// The files of /out/bootN: the boot partition after run N, copied in the guest.
    static Files BootAfter(const vm::Result &r, int run) {
        Files files;
        const std::string prefix = "boot" + std::to_string(run) + "/";
        for (const auto &[path, content] : r.out)
            if (path.rfind(prefix, 0) == 0) files[path.substr(prefix.size())] = content;
        return files;
    }

protected:
    /// One run after a cut, or the rollback's two, on machine `a` (whose disk holds the state):
    /// the patch put back (it may have been handed over) before each, and the boot partition
    /// copied out after each.
    vm::Result RunAgain(const CutCase &c, vm::VmAppliance &a) const {
        const std::string restore = RestorePatch(c);
        std::string script = restore;
        if (c.rollback) script += FailHandOver(true);
        script += RunCommand(c) + Report(c, 1);
        if (c.rollback) script += FailHandOver(false) + restore + RunCommand(c) + Report(c, 2);  // then a good update
        a.LogWrites("system", "");
        return a.Run(script, guestFiles);
    }

    /// One row of the table: the state after `group`'s prefixes, checked on the host, run again
    /// on machine `a`, and judged as the kill table judges. `problems` empty when it passed.
    struct Row {
        std::string text, problems, console;
        bool needed = false;
        double seconds[4] = {};  // state rebuilt, checks at the cut, machine, checks after
    };
    /// One row: the state rebuilt on the machine's own disk, checked on the host, run again there
    /// and checked again.
    Row CheckState(const CutCase &c, vm::VmAppliance &a, const vm::WriteLog &log, const std::string &logPath,
                   const std::vector<size_t> &group, size_t lastFlush) const {
        const std::string state = a.ImagePath("system");
        Row out;
        auto lap = std::chrono::steady_clock::now();
        auto split = [&lap](double &into) {
            auto now = std::chrono::steady_clock::now();
            into += std::chrono::duration<double>(now - lap).count();
            lap = now;
        };
        std::filesystem::copy_file(first, state, std::filesystem::copy_options::overwrite_existing);
        if (!vm::ReplayWriteLog(log, logPath, group.front(), state)) return out.problems = "cannot replay", out;
        split(out.seconds[0]);
        const Partitions cut = Read(state);
        split(out.seconds[1]);
        const vm::Result again = RunAgain(c, a);
        split(out.seconds[2]);
        const Partitions after = Read(state);
        split(out.seconds[3]);
        Judge(c, group, lastFlush, cut, again, after, out);
        return out;
    }

    /// Judges a row from the checks at the cut, the machine's runs and the checks after.
    void Judge(const CutCase &c, const std::vector<size_t> &group, size_t lastFlush, const Partitions &cut,
               const vm::Result &again, const Partitions &after, Row &out) const {
        const size_t prefix = group.front();
        const std::string atCut = Classify(cut.factory, cut.boot);
        out.needed = !cut.findings.empty() || atCut.find("mixed") != std::string::npos ||
                     atCut.find("not verifying") != std::string::npos;
        out.console = again.console;
        std::ostringstream row;
        row << "prefix" << (group.size() > 1 ? "es" : "");
        for (size_t n : group) row << (n == prefix ? " " : ",") << n;
        row << (std::find(group.begin(), group.end(), lastFlush) != group.end() ? " (last flush)" : "")
            << " | at the cut: " << atCut << (cut.findings.empty() ? "" : "; findings: " + OneLine(cut.findings)) << " |";
        const std::vector<std::string> codes = again.Markers("RUN"), mounted = again.Markers("MOUNTED");
        const int runs = c.rollback ? 2 : 1;
        for (size_t run = 1; run <= codes.size(); ++run)
            row << " exit " << codes[run - 1] << ", boot "
                << crashcheck::Classify(c.factoryMode ? after.boot : BootAfter(again, static_cast<int>(run)), oldBoot, newBoot, updpatch)
                << ";";
        row << " at the end: " << Classify(after.factory, after.boot)
            << (after.findings.empty() ? "" : "; findings: " + OneLine(after.findings));
        out.text = row.str();
        if (!again.done || !again.Markers("FAIL").empty() || codes.size() != static_cast<size_t>(runs))
            return void(out.problems = "the machine did not run it");
        // What the kill table asks, one complaint per rule broken.
        if (mounted != std::vector<std::string>(runs, "0")) out.problems += "left mounted; ";
        if (!after.findings.empty()) out.problems += "checkers found something; ";
        if (c.rollback && codes != std::vector<std::string>{"26", "0"}) out.problems += "exit codes; ";
        for (int run = 1; run <= runs; ++run) {
            // New after success, old after a failure.
            const char *wanted = codes[run - 1] == "0" ? "new" : "old";
            if (c.factoryMode) {
                if (crashcheck::Classify(after.factory, oldFactory, newFactory, updpatch) != wanted)
                    out.problems += std::string("factory partition not ") + wanted + "; ";
            } else if (crashcheck::Classify(BootAfter(again, run), oldBoot, newBoot, updpatch) != wanted) {
                out.problems += std::string("boot partition not ") + wanted + " after run " + std::to_string(run) + "; ";
            }
        }
        // The partition the run does not aim at is never left mixed.
        const std::string other = c.factoryMode ? crashcheck::Classify(after.boot, oldBoot, newBoot, updpatch)
                                                : crashcheck::Classify(after.factory, oldFactory, newFactory, updpatch);
        if (other != "old" && other != "new") out.problems += "other partition " + other + "; ";
    }

    std::vector<vm::GuestFile> guestFiles;  // the patch
    std::unique_ptr<vm::VmAppliance> second;  // a second machine: two states run at a time
};

TEST_P(PowerCutTest, EveryCutOfTheLogEndsOldOrNewAfterTheSameRunAgain) {
    const CutCase &c = GetParam();
    const std::string log = scratch / "run.log";
    ASSERT_TRUE(app->LogWrites("system", log));
    vm::Result full = app->Run((c.rollback ? FailHandOver(true) : "") + RunCommand(c) + EndMark());
    ASSERT_TRUE(full.done && full.Markers("FAIL").empty()) << full.console;
    ASSERT_EQ(full.Markers("RUN"), std::vector<std::string>{c.rollback ? "26" : "0"}) << full.console;
    Partitions end = Read(app->ImagePath("system"));
    newFactory = end.factory;
    newBoot = c.factoryMode ? oldBoot : PatchBoot(c);
    EXPECT_EQ(end.findings, "");
    const std::string afterRun = Classify(end.factory, end.boot);
    EXPECT_EQ(afterRun, c.factoryMode ? "factory new, boot old" : c.rollback ? "factory new, boot old" : "factory new, boot new");

    std::optional<vm::WriteLog> parsed = vm::ReadWriteLog(log);
    ASSERT_TRUE(parsed.has_value());
    const std::optional<size_t> mark = EndMarkEntry(*parsed, log);
    ASSERT_TRUE(mark.has_value()) << "no end mark in the log\n" << full.console;
    // The run's window: every prefix before the mark; its last flush is the state a volatile
    // cache keeps of a run that ended.
    parsed->entries.resize(*mark);
    std::string error;
    std::optional<std::vector<powercut::Digest>> digests = powercut::PrefixDigests(*parsed, log, first, error);
    ASSERT_TRUE(digests.has_value()) << error;
    const std::vector<std::vector<size_t>> states = powercut::DistinctStates(*digests);
    const size_t lastFlush = powercut::LastFlushPrefix(*parsed);
    std::cout << "[ power cut ] " << c.label << ": " << parsed->entries.size() << " operations, "
              << parsed->Writes() << " writes, " << parsed->Flushes() << " flushes; " << digests->size()
              << " crash states, " << states.size() << " distinct; last flush after operation " << lastFlush
              << std::endl;

    // A rolled-back run shares its states up to its first write to the boot partition with the
    // update run's row; its own are those from there on, each run again twice (the
    // same failing update, then a good one).
    std::vector<std::vector<size_t>> rows;
    size_t firstBootWrite = 0;
    if (c.rollback) {
        const uint64_t from = boot.offset / parsed->sectorSize, to = (boot.offset + boot.length) / parsed->sectorSize;
        while (firstBootWrite < parsed->entries.size() &&
               !(parsed->entries[firstBootWrite].Write() && parsed->entries[firstBootWrite].sector >= from &&
                 parsed->entries[firstBootWrite].sector < to))
            ++firstBootWrite;
    }
    for (const std::vector<size_t> &group : states)
        if (group.back() > firstBootWrite || !c.rollback) rows.push_back(group);
    // The sample: the state at the last flush and kCutSample others chosen by a fixed seed;
    // every state with POWERCUT_ALL=1 (scripts/powercut --all).
    const size_t allRows = rows.size();
    if (const char *all = getenv("POWERCUT_ALL"); !all || std::string(all) != "1") {
        auto last = std::find_if(rows.begin(), rows.end(), [&](const std::vector<size_t> &g) {
            return std::find(g.begin(), g.end(), lastFlush) != g.end();
        });
        std::vector<std::vector<size_t>> sample;
        if (last != rows.end()) {
            sample.push_back(*last);
            rows.erase(last);
        }
        std::mt19937 random(27);
        std::shuffle(rows.begin(), rows.end(), random);
        for (size_t i = 0; i < rows.size() && i < SampleSize(kCutSample); ++i) sample.push_back(rows[i]);
        rows = sample;
    }

    // Two machines, two states at a time, each machine kept for all its states (resumed once,
    // the state's disk swapped in) and ended before the CPU time is taken, so that it counts.
    std::vector<Row> results(rows.size());
    std::atomic<size_t> next{0};
    const auto start = std::chrono::steady_clock::now();
    const double cpuBefore = CpuSeconds();
    auto work = [&](vm::VmAppliance *machine) {
        machine->KeepMachine(true);
        for (size_t i; (i = next++) < rows.size();)
            results[i] = CheckState(c, *machine, *parsed, log, rows[i], lastFlush);
        machine->KeepMachine(false);
    };
    std::thread other(work, second.get());
    work(app.get());
    other.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuBefore;

    int needed = 0, failed = 0;
    double seconds[4] = {};
    std::string lastFlushRow;
    for (const Row &r : results) {
        std::cout << "[ power cut ] " << r.text << (r.problems.empty() ? "" : " FAILS: " + r.problems) << std::endl;
        if (r.text.find("(last flush)") != std::string::npos) lastFlushRow = r.text;
        EXPECT_EQ(r.problems, "") << r.text << "\n" << (r.problems.find("machine") != std::string::npos ? r.console : "");
        needed += r.needed;
        failed += !r.problems.empty();
        for (int phase = 0; phase < 4; ++phase) seconds[phase] += r.seconds[phase];
    }
    std::cout << "[ power cut ] " << c.label << ": " << digests->size() << " crash states, " << states.size()
              << " distinct, " << rows.size() << " of " << allRows << " run again" << (c.rollback ? " (from the first boot partition write, "
              + std::to_string(firstBootWrite) + ")" : "") << ", " << needed << " needed the re-run, " << failed
              << " failed; last flush: " << (lastFlushRow.empty() ? "shared with the update run" : lastFlushRow) << std::endl;
    if (!results.empty()) {
        const double n = static_cast<double>(results.size());
        std::cout << std::fixed << std::setprecision(2) << "[ power cut ] " << c.label
                  << ": seconds per state (mean, two machines at a time): disk rebuilt " << seconds[0] / n
                  << ", checks at the cut " << seconds[1] / n << ", machine " << seconds[2] / n << ", checks after "
                  << seconds[3] / n << "; " << 60.0 * n / wall << " states a minute, " << cpu / n
                  << " CPU s a state, load " << LoadAverage() << std::endl;
    }
}

// A success is on the device: with the boot and factory partitions each a disk of their own
// (as on the appliance, where no other file system's flush covers them), a run that ended 0
// and a power cut that loses every unflushed write leave each partition the run changed
// holding the new set, verifying.
TEST(PowerCutFlushTest, ARunThatEndedZeroLeavesTheNewSetOnEachDeviceAtItsLastFlush) {
    const std::string updpatch = UPDPATCH_BINARY;
    for (const CutCase &c : {kCases[0], kCases[1]}) {
        SCOPED_TRACE(c.label);
        TempDir scratch;
        appliance::Config config = ConfigOf(c);
        for (const appliance::PatchFile &f : PatchFiles(PatchOf(c)))
            config.volumes[0].files.push_back({std::string(kPatchDir + 9) + "/" + f.name, f.content, f.mode});
        std::string error;
        std::unique_ptr<vm::VmAppliance> app = vm::VmAppliance::Create(config, error, vm::Layout{false, true, true});
        ASSERT_TRUE(app) << error;
        const std::pair<const char *, const char *> devices[] = {{"factory", "/dev/velmboot1"}, {"boot", "/dev/velmboot2"}};
        for (const auto &[name, device] : devices) {
            std::filesystem::copy_file(app->ImagePath(device), scratch / (std::string(name) + ".first"));
            ASSERT_TRUE(app->LogWrites(device, scratch / (std::string(name) + ".log")));
        }
        vm::Result r = app->Run(RunCommand(c));
        ASSERT_EQ(r.Markers("RUN"), std::vector<std::string>{"0"}) << r.console;
        for (const auto &[name, device] : devices) {
            const std::string first = scratch / (std::string(name) + ".first"), log = scratch / (std::string(name) + ".log");
            Files before, after, cut;
            std::string e1, e2, e3;
            ASSERT_TRUE(crashcheck::ReadFatTree(first, before, e1)) << e1;
            ASSERT_TRUE(crashcheck::ReadFatTree(app->ImagePath(device), after, e2)) << e2;
            std::optional<vm::WriteLog> parsed = vm::ReadWriteLog(log);
            ASSERT_TRUE(parsed.has_value());
            const std::string state = scratch / (std::string(name) + ".cut");
            std::filesystem::copy_file(first, state);
            ASSERT_TRUE(vm::ReplayWriteLog(*parsed, log, powercut::LastFlushPrefix(*parsed), state));
            const bool read = crashcheck::ReadFatTree(state, cut, e3);
            const std::string atLastFlush = read ? crashcheck::Classify(cut, before, after, updpatch) : "unreadable: " + e3;
            std::cout << "[ flush count ] " << c.label << ", " << name << " partition: " << parsed->Writes()
                      << " writes, " << parsed->Flushes() << " flushes; cut at the last flush: " << atLastFlush
                      << std::endl;
            if (after != before) {
                EXPECT_EQ(atLastFlush, "new") << name << " partition";
            }
        }
    }
}

// A row's test name: the letters and digits of its label.
std::string CaseName(const ::testing::TestParamInfo<CutCase> &info) {
    std::string name;
    for (const char *p = info.param.label; *p; ++p)
        if (isalnum(static_cast<unsigned char>(*p))) name += *p;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Runs, PowerCutTest, ::testing::ValuesIn(kCases),
                         CaseName);

// Crash states of a volatile write cache: each boot device and the volume a disk of its own, as
// on the appliance, every write and flush of each logged and the order of the writes across
// disks traced. For each flush epoch of each disk: every subset of its writes (or, above 10,
// each single write dropped and kept and seeded random subsets), each multi-sector write torn;
// the other disks keep what they had flushed at that point. Byte-identical states run once.
// Each state boots and runs the same update again: an exit code other than 0 unless the new set
// is on the devices and verifies; after a failure the boot partition old, new or restorable
// (a complete backup on the volume) and the next run 0 with the new set; every file system
// clean. A rolled-back run's states (from its first boot write on): the same failing update (26,
// boot old), then a good one (0, new). POWERCUT_ALL=1 (scripts/powercut --all) runs every
// state; otherwise a seeded sample of kCacheSample states per row (POWERCUT_SAMPLE=n: n).
constexpr size_t kCacheSample = 1;

class VolatileCacheTest : public ::testing::TestWithParam<CutCase> {
protected:
    TempDir scratch;
    const std::string updpatch = UPDPATCH_BINARY;
    const std::vector<std::string> disks{"/dev/velmboot1", "/dev/velmboot2", "/volume1"};
    std::unique_ptr<vm::VmAppliance> machines[2];
    std::vector<powercut::LoggedDisk> logged;
    Files oldFactory, oldBoot, newFactory, newBoot;
    std::vector<vm::GuestFile> guestFiles;
    /// States that need the re-run get the second cuts (POWERCUT_SECOND_CUTS=0: none).
    bool secondCuts = !getenv("POWERCUT_SECOND_CUTS") || std::string(getenv("POWERCUT_SECOND_CUTS")) != "0";

    void SetUp() override {
        const CutCase &c = GetParam();
        appliance::Config config = ConfigOf(c);
        for (const appliance::PatchFile &f : PatchFiles(PatchOf(c))) {
            config.volumes[0].files.push_back({std::string(kPatchDir + 9) + "/" + f.name, f.content, f.mode});
            guestFiles.push_back({"patch/" + f.name, f.content, f.mode});
        }
        std::string error;
        for (auto &m : machines) {
            m = vm::VmAppliance::Create(config, error, vm::Layout{false, true, true});
            ASSERT_TRUE(m) << error;
        }
        for (size_t d = 0; d < disks.size(); ++d) {
            powercut::LoggedDisk disk;
            disk.name = disks[d];
            disk.image = scratch / ("first" + std::to_string(d) + ".img");
            disk.logPath = scratch / ("run" + std::to_string(d) + ".log");
            // The volume's hard disks write 4 KiB physical sectors whole; the boot devices
            // (flash modules, USB keys) are taken to tear at any 512-byte sector.
            if (disks[d] == "/volume1") disk.atomicBytes = 4096;
            ASSERT_TRUE(powercut::SparseCopy(machines[0]->ImagePath(disks[d]), disk.image, error)) << error;
            logged.push_back(disk);
        }
        std::string e1, e2;
        ASSERT_TRUE(crashcheck::ReadFatTree(logged[0].image, oldFactory, e1)) << e1;
        ASSERT_TRUE(crashcheck::ReadFatTree(logged[1].image, oldBoot, e2)) << e2;
    }

    /// A digest of the patch the machines get: a saved run is only run again with the same one.
    std::string PatchDigest() const {
        size_t digest = 0;
        for (const vm::GuestFile &f : guestFiles)
            digest = digest * 31 + std::hash<std::string>{}(f.path + '\0' + f.content + '\0' + std::to_string(f.mode));
        return std::to_string(digest);
    }

    /// Saves the logged run into `dir`: each disk's first image and log, the trace of the writes,
    /// the factory partition after the run, the patch's digest.
    bool SaveRun(const std::string &dir, const std::string &trace, const std::string &factoryAfter, std::string &error) const {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const auto over = std::filesystem::copy_options::overwrite_existing;
        for (size_t d = 0; d < logged.size() && !ec; ++d) {
            std::filesystem::copy_file(logged[d].image, dir + "/first" + std::to_string(d) + ".img", over, ec);
            if (!ec) std::filesystem::copy_file(logged[d].logPath, dir + "/run" + std::to_string(d) + ".log", over, ec);
        }
        if (!ec) std::filesystem::copy_file(factoryAfter, dir + "/factory-after.img", over, ec);
        if (ec) return error = "cannot save the run in " + dir + ": " + ec.message(), false;
        for (const auto &[name, content] : {std::pair<const char *, std::string>{"/writes.trace", trace}, {"/patch.digest", PatchDigest()}}) {
            std::ofstream file(dir + name, std::ios::binary | std::ios::trunc);
            if (!(file << content) || !file.flush()) return error = "cannot write " + dir + name, false;
        }
        return true;
    }

    /// Loads a run saved by SaveRun (the same patch, or it fails).
    bool LoadRun(const std::string &dir, std::string &trace, std::string &error) {
        if (ReadFile(dir + "/patch.digest") != PatchDigest()) return error = dir + " holds a run of another patch or none", false;
        std::error_code ec;
        const auto over = std::filesystem::copy_options::overwrite_existing;
        for (size_t d = 0; d < logged.size() && !ec; ++d) {
            std::filesystem::copy_file(dir + "/first" + std::to_string(d) + ".img", logged[d].image, over, ec);
            if (!ec) std::filesystem::copy_file(dir + "/run" + std::to_string(d) + ".log", logged[d].logPath, over, ec);
        }
        if (ec) return error = "cannot load the run from " + dir + ": " + ec.message(), false;
        trace = ReadFile(dir + "/writes.trace");
        savedFactory = dir + "/factory-after.img";
        return crashcheck::ReadFatTree(logged[0].image, oldFactory, error) && crashcheck::ReadFatTree(logged[1].image, oldBoot, error);
    }
    std::string savedFactory;  // the factory partition after a loaded run

    std::string ClassOf(const std::string &image, const Files &oldFiles, const Files &newFiles, std::string *findings) const {
        if (findings) {
            const std::string fsck = crashcheck::FatFindings(image);
            if (!fsck.empty()) *findings += image.substr(image.rfind('/') + 1) + ": " + OneLine(fsck) + "; ";
        }
        Files now;
        std::string error;
        if (!crashcheck::ReadFatTree(image, now, error)) return "unreadable: " + OneLine(error);
        return crashcheck::Classify(now, oldFiles, newFiles, updpatch);
    }

    /// The runs after a cut on machine m: the same run (failing at the hand-over for a rolled-back
    /// row), and after a failure (or the rolled-back row's 26) the good run once more.
    vm::Result RunAgain(const CutCase &c, vm::VmAppliance &m) const {
        const std::string restore = RestorePatch(c);
        std::string script = restore;
        if (c.rollback) script += FailHandOver(true);
        script += RunCommand(c) + Report(c, 1) +
                  "echo \"@@BACKUP $(ls /volume1/velmb@ckup/.complete 2>/dev/null | wc -l)\"\n"
                  "mkdir -p /tmp/peek /out/factory1 && busybox mount -t vfat -o ro /dev/velmboot1 /tmp/peek && "
                  "cp -a /tmp/peek/. /out/factory1/ && busybox umount /tmp/peek || echo '@@FAIL peek'\n";
        const std::string next = FailHandOver(false) + restore + RunCommand(c) + Report(c, 2);
        script += c.rollback ? next : "if [ \"$(cat /out/exit)\" != 0 ]; then\n" + next + "fi\n";
        return m.Run(script, guestFiles);
    }

    struct Row {
        std::string text, problems, console;
        bool needed = false;
        double seconds[4] = {};  // disks made, checks at the cut, machine, checks after
        double resume = 0;       // of the machine's part: until the guest ran again (resumed or disks swapped)
        int secondCuts = 0;      // states of the re-run cut again, run a third time
        size_t runs = 0;         // runs of the program after the cut
    };

    Row Check(const CutCase &c, vm::VmAppliance &m, const powercut::CacheState &state) const {
        Row out;
        auto lap = std::chrono::steady_clock::now();
        auto split = [&lap](double &into) {
            auto now = std::chrono::steady_clock::now();
            into += std::chrono::duration<double>(now - lap).count();
            lap = now;
        };
        std::string error;
        for (size_t d = 0; d < logged.size(); ++d)
            if (!powercut::MakeDisk(logged[d], state.kept[d], m.ImagePath(disks[d]), error)) return out.problems = error, out;
        split(out.seconds[0]);
        std::string cutFindings;
        const std::string factoryAtCut = ClassOf(m.ImagePath(disks[0]), oldFactory, newFactory, &cutFindings);
        const std::string bootAtCut = ClassOf(m.ImagePath(disks[1]), oldBoot, newBoot, &cutFindings);
        const std::string aimedAtCut = c.factoryMode ? factoryAtCut : bootAtCut;
        out.needed = !cutFindings.empty() || (aimedAtCut != "old" && aimedAtCut != "new") ||
                     (factoryAtCut != "old" && factoryAtCut != "new");

        split(out.seconds[1]);
        // A state that needs the re-run: the re-run logged too, for the second cuts below.
        std::vector<powercut::LoggedDisk> rerun;
        if (out.needed && secondCuts) {
            for (size_t d = 0; d < disks.size(); ++d) {
                powercut::LoggedDisk disk;
                disk.name = disks[d];
                disk.image = m.ImagePath(disks[d]) + ".cut";
                disk.logPath = m.ImagePath(disks[d]) + ".rerun.log";
                if (!powercut::SparseCopy(m.ImagePath(disks[d]), disk.image, error)) return out.problems = error, out;
                m.LogWrites(disks[d], disk.logPath);
                rerun.push_back(disk);
            }
        }
        vm::Result again = RunAgain(c, m);
        for (const powercut::LoggedDisk &disk : rerun) m.LogWrites(disk.name, "");
        out.console = again.console;
        out.resume = again.resumeSeconds;
        if (getenv("POWERCUT_MARKERS"))
            for (const auto &[marker, at] : again.markerSeconds) out.console += "\n[ at " + std::to_string(at) + " ] " + marker;
        split(out.seconds[2]);
        std::string findings;
        const std::string factory = ClassOf(m.ImagePath(disks[0]), oldFactory, newFactory, &findings);
        const std::string boot = ClassOf(m.ImagePath(disks[1]), oldBoot, newBoot, &findings);
        if (const std::string e2 = crashcheck::Ext4FindingsInPlace(m.ImagePath(disks[2])); !e2.empty())
            findings += "volume: " + OneLine(e2) + "; ";
        split(out.seconds[3]);

        const std::vector<std::string> codes = again.Markers("RUN"), mounted = again.Markers("MOUNTED"),
                                       backup = again.Markers("BACKUP");
        out.runs = codes.size();
        std::ostringstream row;
        row << state.label << " | at the cut: factory " << factoryAtCut << ", boot " << bootAtCut
            << (cutFindings.empty() ? "" : "; findings: " + cutFindings) << " |";
        // The boot partition after each run (the factory mode never writes it: as at the end).
        auto bootAfterRun = [&](int run) {
            return c.factoryMode ? boot : crashcheck::Classify(PowerCutTest::BootAfter(again, run), oldBoot, newBoot, updpatch);
        };
        for (size_t run = 1; run <= codes.size(); ++run)
            row << " exit " << codes[run - 1] << ", boot " << bootAfterRun(static_cast<int>(run)) << ";";
        row << " at the end: factory " << factory << ", boot " << boot << (findings.empty() ? "" : "; findings: " + findings);
        out.text = row.str();
        if (!again.done || !again.Markers("FAIL").empty() || codes.empty() || backup.size() != 1)
            return out.problems = "the machine did not run it", out;
        if (std::any_of(mounted.begin(), mounted.end(), [](const std::string &n) { return n != "0"; }))
            out.problems += "left mounted; ";
        if (!findings.empty()) out.problems += "checkers found something; ";
        // The first run: 0 only with the new set on the devices; a failure leaves the boot
        // partition old, new or restorable.
        Files factory1;
        const std::string prefix = "factory1/";
        for (const auto &[path, content] : again.out)
            if (path.rfind(prefix, 0) == 0) factory1[path.substr(prefix.size())] = content;
        const std::string firstFactory = crashcheck::Classify(factory1, oldFactory, newFactory, updpatch);
        const std::string first = bootAfterRun(1);
        out.text += " | after the first run: factory " + firstFactory + (backup[0] == "1" ? ", a complete backup" : "");
        if (c.rollback && codes != std::vector<std::string>{"26", "0"}) out.problems += "exit codes; ";
        if (c.rollback && first != "old") out.problems += "boot partition not old after the failing run; ";
        if (codes[0] == "0" && (firstFactory != "new" || first != (c.factoryMode ? "old" : "new")))
            out.problems += "ended 0 without the new set; ";
        if (!c.rollback && codes[0] != "0" && !c.factoryMode && first != "old" && first != "new" && backup[0] != "1")
            out.problems += "boot partition neither old, new nor restorable after a failure; ";
        // The last run ends 0 with the new set on the devices.
        if (codes.back() != "0") out.problems += "the last run did not end 0; ";
        if (factory != "new") out.problems += "factory partition not new at the end; ";
        if (boot != (c.factoryMode ? "old" : "new")) out.problems += "boot partition not as the last run leaves it; ";
        if (!rerun.empty()) SecondCuts(c, m, rerun, again.writeTrace, out);
        return out;
    }

    /// The re-run of a state cut again, at its middle write and at its last flush (each disk
    /// keeping what it had flushed then), and a third run on each: it ends as the last run must.
    void SecondCuts(const CutCase &c, vm::VmAppliance &m, std::vector<powercut::LoggedDisk> &rerun,
                    const std::string &trace, Row &out) const {
        std::string error;
        for (powercut::LoggedDisk &disk : rerun) {
            std::optional<vm::WriteLog> log = vm::ReadWriteLog(disk.logPath);
            if (!log) return void(out.problems += "second cut: no log of the re-run; ");
            disk.log = *log;
        }
        std::optional<std::vector<powercut::Step>> order = powercut::OrderAcrossDisks(rerun, trace, error);
        if (!order) return void(out.problems += "second cut: " + error + "; ");
        std::vector<size_t> writes, flushes;  // places in the order
        for (size_t i = 0; i < order->size(); ++i) {
            const vm::LogEntry &e = rerun[(*order)[i].disk].log.entries[(*order)[i].entry];
            if (e.Write()) writes.push_back(i);
            if (e.Flush()) flushes.push_back(i);
        }
        // What each disk keeps when the re-run is cut after `cut` steps: in order up to there, or
        // (volatile) only what it had flushed by then.
        auto keep = [&](size_t cut, bool flushedOnly) {
            std::vector<std::vector<powercut::Kept>> kept(rerun.size());
            for (size_t d = 0; d < rerun.size(); ++d) {
                size_t end = 0;
                for (size_t i = 0; i < cut; ++i)
                    if ((*order)[i].disk == d && rerun[d].log.entries[(*order)[i].entry].Flush()) end = (*order)[i].entry + 1;
                for (size_t i = 0; i < cut; ++i) {
                    const powercut::Step &step = (*order)[i];
                    const vm::LogEntry &e = rerun[d].log.entries[step.entry];
                    if (step.disk == d && e.Write() && (!flushedOnly || step.entry < end)) kept[d].push_back({step.entry, e.sectors});
                }
            }
            return kept;
        };
        std::vector<std::pair<std::string, std::vector<std::vector<powercut::Kept>>>> cuts;
        if (!writes.empty()) cuts.emplace_back("at its middle write", keep(writes[writes.size() / 2], false));
        if (!flushes.empty()) cuts.emplace_back("at its last flush", keep(flushes.back() + 1, true));
        for (const auto &[where, kept] : cuts) {
            ++out.secondCuts;
            for (size_t d = 0; d < rerun.size(); ++d)
                if (!powercut::MakeDisk(rerun[d], kept[d], m.ImagePath(disks[d]), error))
                    return void(out.problems += "second cut: " + error + "; ");
            vm::Result third = RunAgain(c, m);
            std::string findings;
            const std::string factory = ClassOf(m.ImagePath(disks[0]), oldFactory, newFactory, &findings);
            const std::string boot = ClassOf(m.ImagePath(disks[1]), oldBoot, newBoot, &findings);
            if (const std::string e2 = crashcheck::Ext4FindingsInPlace(m.ImagePath(disks[2])); !e2.empty())
                findings += "volume: " + OneLine(e2) + "; ";
            const std::vector<std::string> codes = third.Markers("RUN"), mounted = third.Markers("MOUNTED");
            std::string problems;
            if (!third.done || !third.Markers("FAIL").empty() || codes.empty()) problems += "the machine did not run it; ";
            else if (codes.back() != "0" || (c.rollback && codes != std::vector<std::string>{"26", "0"})) problems += "exit codes; ";
            if (std::any_of(mounted.begin(), mounted.end(), [](const std::string &n) { return n != "0"; })) problems += "left mounted; ";
            if (!findings.empty()) problems += "checkers found something; ";
            if (factory != "new" || boot != (c.factoryMode ? "old" : "new")) problems += "not the new set at the end; ";
            out.text += " | second cut " + std::string(where) + ": exit";
            for (const std::string &code : codes) out.text += " " + code;
            out.text += ", factory " + factory + ", boot " + boot + (findings.empty() ? "" : ", findings: " + findings);
            if (!problems.empty()) out.problems += "second cut " + std::string(where) + ": " + problems;
        }
    }
};

TEST_P(VolatileCacheTest, EveryStateAVolatileCacheCanLeaveEndsAsRequiredAfterTheSameRunAgain) {
    const CutCase &c = GetParam();
    vm::VmAppliance &m = *machines[0];
    // The logged run, or one saved before (POWERCUT_FROM): a long row runs in parts on one log.
    std::string trace, e1;
    if (const char *from = getenv("POWERCUT_FROM")) {
        ASSERT_TRUE(LoadRun(from, trace, e1)) << e1;
    } else {
        for (const powercut::LoggedDisk &d : logged) ASSERT_TRUE(m.LogWrites(d.name, d.logPath));
        vm::Result full = m.Run((c.rollback ? FailHandOver(true) : "") + RunCommand(c));
        for (const powercut::LoggedDisk &d : logged) m.LogWrites(d.name, "");
        ASSERT_TRUE(full.done && full.Markers("FAIL").empty()) << full.console;
        ASSERT_EQ(full.Markers("RUN"), std::vector<std::string>{c.rollback ? "26" : "0"}) << full.console;
        trace = full.writeTrace;
        if (const char *to = getenv("POWERCUT_SAVE")) {
            ASSERT_TRUE(SaveRun(to, trace, m.ImagePath(disks[0]), e1)) << e1;
        }
    }
    ASSERT_TRUE(crashcheck::ReadFatTree(savedFactory.empty() ? m.ImagePath(disks[0]) : savedFactory, newFactory, e1)) << e1;
    newBoot = c.factoryMode ? oldBoot : PatchBoot(c);
    for (powercut::LoggedDisk &d : logged) {
        std::optional<vm::WriteLog> log = vm::ReadWriteLog(d.logPath);
        ASSERT_TRUE(log.has_value()) << d.name;
        d.log = *log;
    }
    std::string error;
    std::optional<std::vector<powercut::Step>> order = powercut::OrderAcrossDisks(logged, trace, error);
    ASSERT_TRUE(order.has_value()) << error;
    // A rolled-back run's states before its first boot write are the update run's.
    size_t from = 0;
    if (c.rollback)
        for (size_t i = 0; i < order->size() && !from; ++i)
            if ((*order)[i].disk == 1 && logged[1].log.entries[(*order)[i].entry].Write()) from = i;
    const std::vector<powercut::CacheState> states = powercut::VolatileCacheStates(logged, *order, from);
    std::map<powercut::Digest, size_t> seen;
    std::vector<powercut::CacheState> distinct;
    for (const powercut::CacheState &s : states) {
        std::optional<powercut::Digest> digest = powercut::StateDigest(logged, s, error);
        ASSERT_TRUE(digest.has_value()) << error;
        if (seen.emplace(*digest, distinct.size()).second) distinct.push_back(s);
    }
    std::ostringstream requests;
    for (const powercut::LoggedDisk &d : logged)
        requests << " " << d.name << " " << d.log.Writes() << " writes, " << d.log.Flushes() << " flushes;";
    std::cout << "[ volatile cache ] " << c.label << ":" << requests.str() << " " << states.size() << " crash states, "
              << distinct.size() << " distinct" << std::endl;

    const size_t total = distinct.size();
    const char *all = getenv("POWERCUT_ALL");
    if (const char *range = getenv("POWERCUT_STATES")) {
        // A part of the row: the distinct states from A up to B (in the order of the log).
        char *dash = nullptr, *end = nullptr;
        const size_t a = std::strtoul(range, &dash, 10);
        ASSERT_TRUE(dash != range && *dash == '-') << "POWERCUT_STATES=A-B";
        size_t b = std::strtoul(dash + 1, &end, 10);
        ASSERT_TRUE(end != dash + 1 && *end == '\0') << "POWERCUT_STATES=A-B";
        b = std::min(b, distinct.size());
        distinct = std::vector<powercut::CacheState>(distinct.begin() + static_cast<std::ptrdiff_t>(std::min(a, b)),
                                                     distinct.begin() + static_cast<std::ptrdiff_t>(b));
        std::cout << "[ volatile cache ] " << c.label << ": the distinct states from " << a << " up to " << b << std::endl;
    } else if (!all || std::string(all) != "1") {
        std::mt19937 random(27);
        std::shuffle(distinct.begin(), distinct.end(), random);
        distinct.resize(std::min(distinct.size(), SampleSize(kCacheSample)));
    }
    std::vector<Row> results(distinct.size());
    std::atomic<size_t> next{0};
    const auto start = std::chrono::steady_clock::now();
    const double cpuBefore = CpuSeconds();
    auto work = [&](vm::VmAppliance *machine) {
        machine->KeepMachine(true);  // as in the power-cut rows: kept for all states, ended before the CPU time
        for (size_t i; (i = next++) < distinct.size();) results[i] = Check(c, *machine, distinct[i]);
        machine->KeepMachine(false);
    };
    std::thread other(work, machines[1].get());
    work(machines[0].get());
    other.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuBefore;
    int needed = 0, failed = 0, reruns = 0, secondCutCount = 0;
    double seconds[4] = {}, resume = 0;
    for (const Row &r : results) {
        std::cout << "[ volatile cache ] " << r.text << (r.problems.empty() ? "" : " FAILS: " + r.problems) << std::endl;
        EXPECT_EQ(r.problems, "") << r.text << "\n" << (r.problems.find("machine") != std::string::npos ? r.console : "");
        if (getenv("POWERCUT_MARKERS")) std::cout << r.console.substr(r.console.find("[ at ")) << std::endl;
        needed += r.needed;
        failed += !r.problems.empty();
        reruns += r.runs > 1;
        for (int phase = 0; phase < 4; ++phase) seconds[phase] += r.seconds[phase];
        resume += r.resume;
        secondCutCount += r.secondCuts;
    }
    const double n = std::max<double>(1, static_cast<double>(results.size()));
    std::cout << std::fixed << std::setprecision(2) << "[ volatile cache ] " << c.label << ": " << results.size()
              << " of " << total << " distinct states run, " << needed << " needed the re-run, " << reruns
              << " with a second run, " << secondCutCount << " second cuts, " << failed << " failed; " << wall << " s, "
              << (wall > 0 ? 60.0 * static_cast<double>(results.size()) / wall : 0) << " states a minute, "
              << cpu / n << " CPU s a state, load " << LoadAverage() << "; "
              << (seconds[0] + seconds[1] + seconds[2] + seconds[3]) / n << " s a state per machine (disks made "
              << seconds[0] / n << ", checks at the cut " << seconds[1] / n << ", machine " << seconds[2] / n
              << " of which until the guest ran " << resume / n << ", checks after " << seconds[3] / n << ")" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Cache, VolatileCacheTest, ::testing::ValuesIn(kCases),
                         CaseName);

// Device faults: each boot device a disk of its own, as on the appliance, with QEMU's blkdebug
// driver between the disk and its image. A clean run, logged, gives the requests of each
// device; each row injects one fault by rule (EIO or ENOSPC once at the n-th write, EIO once
// at the n-th flush, EIO once at the first read of the first sector, a sector that fails every
// time), runs the same run, then boots again without the fault (the same disks; the boot checks
// the volume before it mounts it) and runs it once more. A row passes when the faulted run ended
// 0 only with the new set on the devices, the boot partition old, new or restorable from a
// complete backup, never 0 on a device that keeps failing, the boot's check of the volume clean
// or repaired, and the run after it 0 with the new set verifying and every file system clean.
// DEVICEFAULT_ALL=1 (scripts/devicefault) runs every row; otherwise a seeded sample.
/// Rows of each device-fault run in scripts/test (seeded); every row with DEVICEFAULT_ALL=1.
constexpr size_t kFaultSample = 2;

struct FaultRow {
    std::string device;   // "/dev/velmboot1", "/dev/velmboot2", "/volume1"
    std::string event;    // blkdebug event: "write_aio", "flush_to_os", "read_aio"
    size_t nth = 0;       // the n-th such request fails; with `sector`, the first from the n-th on that covers it (0: from the first)
    int64_t sector = -1;  // -1: any
    int error = 5;        // errno the device returns
    bool persistent = false;  // the sector fails every time (a bad sector)

    std::string Label() const {
        std::ostringstream out;
        out << device << " " << (error == 28 ? "ENOSPC" : "EIO") << " "
            << (event == "write_aio" ? "write" : event == "flush_to_os" ? "flush" : "read");
        if (nth) out << " " << nth;
        if (sector >= 0) out << " sector " << sector;
        if (persistent) out << " every time";
        return out.str();
    }
    /// The blkdebug configuration: a counter of the event's requests up to the n-th, the error there.
    std::string Rules() const {
        std::ostringstream out;
        for (size_t i = 1; i < nth; ++i)
            out << "[set-state]\nevent = \"" << event << "\"\nstate = \"" << i << "\"\nnew_state = \"" << i + 1 << "\"\n\n";
        out << "[inject-error]\nevent = \"" << event << "\"\nerrno = \"" << error << "\"\n";
        if (nth) out << "state = \"" << nth << "\"\n";
        if (sector >= 0) out << "sector = \"" << sector << "\"\n";
        if (!persistent) out << "once = \"on\"\n";
        return out.str();
    }
};

/// The first 512-byte sector of the block that debugfs's `request` names on the ext2/ext4 `image`:
/// "imap <2>" the block that holds the root directory's inode, "bmap <2> 0" its first
/// directory block; nullopt when it cannot be read.
std::optional<uint64_t> ExtSector(const std::string &image, const std::string &request, const TempDir &scratch) {
    const std::string header = RunProgram({"/usr/sbin/dumpe2fs", "-h", image}, scratch).out;
    const std::string found = RunProgram({"/usr/sbin/debugfs", "-R", request, image}, scratch).out;
    const size_t size = header.find("Block size:");
    const size_t located = found.find("located at block ");
    const size_t at = located == std::string::npos ? 0 : located + 17;
    if (size == std::string::npos || at >= found.size() || !std::isdigit(static_cast<unsigned char>(found[at])))
        return std::nullopt;
    return std::strtoull(found.c_str() + at, nullptr, 10) * std::strtoull(header.c_str() + size + 11, nullptr, 10) / 512;
}

class DeviceFaultTest : public ::testing::TestWithParam<CutCase> {
protected:
    TempDir scratch;
    const std::string updpatch = UPDPATCH_BINARY;
    const std::vector<std::string> disks{"/dev/velmboot1", "/dev/velmboot2", "/volume1"};
    std::unique_ptr<vm::VmAppliance> machines[2];
    std::map<std::string, std::string> first;  // each disk's image before any run
    Files oldFactory, oldBoot, newFactory, newBoot;
    std::vector<vm::GuestFile> guestFiles;

    void SetUp() override {
        const CutCase &c = GetParam();
        appliance::Config config = ConfigOf(c);
        for (const appliance::PatchFile &f : PatchFiles(PatchOf(c))) {
            config.volumes[0].files.push_back({std::string(kPatchDir + 9) + "/" + f.name, f.content, f.mode});
            guestFiles.push_back({"patch/" + f.name, f.content, f.mode});
        }
        std::string error;
        for (auto &m : machines) {
            m = vm::VmAppliance::Create(config, error, vm::Layout{false, true, true});
            ASSERT_TRUE(m) << error;
        }
        for (const std::string &d : disks) {
            first[d] = scratch / ("first" + std::to_string(first.size()) + ".img");
            std::filesystem::copy_file(machines[0]->ImagePath(d), first[d]);
        }
        std::string e1, e2;
        ASSERT_TRUE(crashcheck::ReadFatTree(first["/dev/velmboot1"], oldFactory, e1)) << e1;
        ASSERT_TRUE(crashcheck::ReadFatTree(first["/dev/velmboot2"], oldBoot, e2)) << e2;
    }

    void Reset(vm::VmAppliance &m) const {
        for (const std::string &d : disks)
            std::filesystem::copy_file(first.at(d), m.ImagePath(d), std::filesystem::copy_options::overwrite_existing);
    }

    std::string Class(vm::VmAppliance &m, const std::string &device, const Files &oldFiles, const Files &newFiles) const {
        Files now;
        std::string error;
        if (!crashcheck::ReadFatTree(m.ImagePath(device), now, error)) return "unreadable: " + OneLine(error);
        return crashcheck::Classify(now, oldFiles, newFiles, updpatch);
    }

    /// A complete backup of the old boot files on the volume, from which the next run restores.
    bool Restorable(vm::VmAppliance &m) const {
        if (!m.ReadPartitionFile("/volume1", "/velmb@ckup/.complete")) return false;
        for (const auto &[name, content] : oldBoot)
            if (name != "checksum.velm" && m.ReadPartitionFile("/volume1", "/velmb@ckup/" + name) != content) return false;
        return true;
    }

    struct Outcome {
        std::string text, problems, kind;
    };

    /// One row on machine m: the faulted run, then the run after the fault has gone.
    Outcome Check(const CutCase &c, vm::VmAppliance &m, const FaultRow &row, size_t index) const {
        Outcome out;
        Reset(m);
        const std::string rules = scratch / ("rules" + std::to_string(index));
        {
            std::ofstream file(rules);
            file << row.Rules();
            if (!file.flush()) return out.problems = "cannot write the rules", out;
        }
        m.InjectFaults(row.device, rules);
        vm::Result faulted = m.Run(RunCommand(c));
        m.InjectFaults(row.device, "");
        const std::vector<std::string> code = faulted.Markers("RUN");
        if (!faulted.done || code.size() != 1) return out.problems = "the machine did not run it", out;
        const std::string boot = Class(m, "/dev/velmboot2", oldBoot, newBoot);
        const std::string factory = Class(m, "/dev/velmboot1", oldFactory, newFactory);
        const bool restorable = boot != "old" && boot != "new" && Restorable(m);
        // The new boot checks the volume before it mounts it: a failed write-back of the kernel's
        // (during the run or at the unmount after it) leaves the volume marked with errors and,
        // where the journal aborted at the unmount, committed transactions that the next mount
        // drops and only a check replays.
        const vm::VolumeCheck volume = m.BootCheck("/volume1");
        vm::Result again = m.Run(RestorePatch(c) + RunCommand(c), guestFiles);
        const std::vector<std::string> code2 = again.Markers("RUN");
        const std::string boot2 = Class(m, "/dev/velmboot2", oldBoot, newBoot);
        const std::string factory2 = Class(m, "/dev/velmboot1", oldFactory, newFactory);
        std::string findings;
        for (const char *d : {"/dev/velmboot1", "/dev/velmboot2", "/volume1"})
            if (std::string f = m.CheckFileSystem(d); f != "clean") findings += std::string(d) + ": " + OneLine(f) + "; ";
        std::ostringstream text;
        // The guest kernel's report of the fault, when it made one.
        size_t ioErrors = 0;
        for (size_t at = 0; (at = faulted.console.find("I/O error", at)) != std::string::npos; ++at) ++ioErrors;
        text << row.Label() << " | " << ioErrors << " I/O error lines | exit " << code[0] << ", boot " << boot << (restorable ? " (restorable)" : "")
             << ", factory " << factory
             << (volume.preen == 0 ? "" : " | boot check of the volume: preen " + std::to_string(volume.preen) +
                                             (volume.repair < 0 ? "" : ", e2fsck -fy " + std::to_string(volume.repair)) + ": " + OneLine(volume.output))
             << " | again: exit " << (code2.empty() ? "none" : code2[0]) << ", boot " << boot2
             << ", factory " << factory2 << (findings.empty() ? "" : ", findings: " + findings);
        out.text = text.str();
        const bool aimedNew = factory == "new" && (c.factoryMode || boot == "new");
        if (code[0] == "0" && !aimedNew) out.problems += "ended 0 without the new set on the device; ";
        if (code[0] == "0" && row.persistent) out.problems += "ended 0 on a device that keeps failing; ";
        if (boot != "old" && boot != "new" && !restorable) out.problems += "boot partition neither old, new nor restorable; ";
        if (!again.done || !again.Markers("FAIL").empty() || code2 != std::vector<std::string>{"0"})
            out.problems += "the run after the fault did not end 0; ";
        if (factory2 != "new" || (!c.factoryMode && boot2 != "new") || (c.factoryMode && boot2 != "old"))
            out.problems += "the run after the fault did not leave the new set; ";
        if (volume.preen < 0 || (volume.preen >= 4 && (volume.repair < 0 || volume.repair >= 4)))
            out.problems += "the boot's check of the volume did not end repaired; ";
        if (!findings.empty()) out.problems += "checkers found something; ";
        out.kind = (code[0] == "0" ? "ended 0, new" : "failed (" + code[0] + "), boot " + (restorable ? "restorable" : boot)) +
                   (volume.preen == 0 ? "" : ", volume repaired at boot");
        return out;
    }
};

TEST_P(DeviceFaultTest, EveryFaultEndsAsFailureOrOnTheDeviceAndTheNextRunRecovers) {
    const CutCase &c = GetParam();
    vm::VmAppliance &m = *machines[0];
    // The clean run, logged: each device's writes and flushes, and the new sets.
    std::map<std::string, std::optional<vm::WriteLog>> logs;
    size_t n = 0;
    for (const std::string &d : disks) ASSERT_TRUE(m.LogWrites(d, scratch / ("clean" + std::to_string(n++) + ".log")));
    vm::Result clean = m.Run(RunCommand(c));
    ASSERT_EQ(clean.Markers("RUN"), std::vector<std::string>{"0"}) << clean.console;
    n = 0;
    for (const std::string &d : disks) {
        logs[d] = vm::ReadWriteLog(scratch / ("clean" + std::to_string(n++) + ".log"));
        ASSERT_TRUE(logs[d].has_value()) << d;
        m.LogWrites(d, "");
    }
    std::string e1, e2;
    ASSERT_TRUE(crashcheck::ReadFatTree(m.ImagePath("/dev/velmboot1"), newFactory, e1)) << e1;
    newBoot = c.factoryMode ? oldBoot : PatchBoot(c);

    std::vector<FaultRow> rows;
    for (const char *d : {"/dev/velmboot1", "/dev/velmboot2"}) {
        const vm::WriteLog &log = *logs[d];
        const size_t writes = log.Writes(), flushes = log.Flushes();
        std::cout << "[ device fault ] " << c.label << ", " << d << ": " << writes << " writes, " << flushes << " flushes" << std::endl;
        if (writes == 0) continue;  // a device the run does not write is not the run's
        for (size_t k = 1; k <= writes; ++k) {
            rows.push_back({d, "write_aio", k, -1, 5, false});
            rows.push_back({d, "write_aio", k, -1, 28, false});
        }
        for (size_t k = 1; k <= flushes; ++k) rows.push_back({d, "flush_to_os", k, -1, 5, false});
        rows.push_back({d, "read_aio", 0, 0, 5, false});
        rows.push_back({d, "read_aio", 0, 0, 5, true});
        // A bad sector where the run writes first and last.
        std::vector<uint64_t> written;
        for (const vm::LogEntry &e : log.entries)
            if (e.Write()) written.push_back(e.sector * log.sectorSize / 512);
        if (!written.empty()) {
            rows.push_back({d, "write_aio", 0, static_cast<int64_t>(written.front()), 5, true});
            if (written.back() != written.front()) rows.push_back({d, "write_aio", 0, static_cast<int64_t>(written.back()), 5, true});
        }
    }
    const size_t volumeWrites = logs["/volume1"]->Writes();
    std::cout << "[ device fault ] " << c.label << ", /volume1: " << volumeWrites << " writes, " << logs["/volume1"]->Flushes() << " flushes" << std::endl;
    // The kernel's write-back after the run: EIO once at the last write of the block that holds the
    // volume's root directory inode and of its directory block (the run makes and removes
    // "velmb@ckup" there; its flushes commit that to the journal, and the kernel writes the
    // blocks in place when the volume is unmounted after the program has ended). The kernel also
    // writes such a block back early in the run, and at times once more in its middle (the
    // periodic write-back meets the run at different places): the rule takes the sector's first
    // write from the write halfway between its first and its last write in the clean run.
    for (const char *request : {"imap <2>", "bmap <2> 0"}) {
        const std::optional<uint64_t> sector = ExtSector(first["/volume1"], request, scratch);
        ASSERT_TRUE(sector) << request;
        const vm::WriteLog &log = *logs["/volume1"];
        std::vector<size_t> hits;
        size_t index = 0;
        for (const vm::LogEntry &e : log.entries) {
            if (!e.Write()) continue;
            ++index;
            if (e.sector * log.sectorSize / 512 <= *sector && *sector < (e.sector + e.sectors) * log.sectorSize / 512) hits.push_back(index);
        }
        if (hits.empty()) continue;  // a volume the run does not write (read-only in -f)
        const size_t nth = hits.size() < 2 ? 1 : (hits.front() + hits.back()) / 2;
        rows.push_back({"/volume1", "write_aio", nth, static_cast<int64_t>(*sector), 5, false});
    }
    // DEVICEFAULT_VOLUME_WRITES=37,41: the volume's rows at those writes instead of every sixth.
    if (const char *picked = getenv("DEVICEFAULT_VOLUME_WRITES")) {
        std::istringstream list(picked);
        for (std::string k; std::getline(list, k, ',');)
            if (size_t n = std::strtoul(k.c_str(), nullptr, 10)) rows.push_back({"/volume1", "write_aio", n, -1, 5, false});
    } else {
        for (size_t k = 1; k <= volumeWrites; k += std::max<size_t>(1, volumeWrites / 6)) rows.push_back({"/volume1", "write_aio", k, -1, 5, false});
    }

    // The sample: a few rows chosen by a fixed seed, every row with DEVICEFAULT_ALL=1.
    const size_t total = rows.size();
    const char *all = getenv("DEVICEFAULT_ALL");
    // DEVICEFAULT_ROWS: only the rows whose label contains this text.
    if (const char *only = getenv("DEVICEFAULT_ROWS")) {
        std::erase_if(rows, [only](const FaultRow &r) { return r.Label().find(only) == std::string::npos; });
    } else if (!all || std::string(all) != "1") {
        std::mt19937 random(27);
        std::shuffle(rows.begin(), rows.end(), random);
        rows.resize(std::min<size_t>(rows.size(), SampleSize(kFaultSample)));
    }
    std::vector<Outcome> results(rows.size());
    std::atomic<size_t> next{0};
    auto work = [&](vm::VmAppliance *machine) {
        machine->KeepMachine(true);
        for (size_t i; (i = next++) < rows.size();) results[i] = Check(c, *machine, rows[i], i);
        machine->KeepMachine(false);
    };
    std::thread other(work, machines[1].get());
    work(machines[0].get());
    other.join();
    std::map<std::string, int> kinds;
    int failed = 0;
    for (const Outcome &r : results) {
        std::cout << "[ device fault ] " << r.text << (r.problems.empty() ? "" : " FAILS: " + r.problems) << std::endl;
        EXPECT_EQ(r.problems, "") << r.text;
        ++kinds[r.kind];
        failed += !r.problems.empty();
    }
    std::cout << "[ device fault ] " << c.label << ": " << results.size() << " of " << total << " rows run, " << failed << " failed;";
    for (const auto &[kind, count] : kinds) std::cout << " " << kind << ": " << count << ";";
    std::cout << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Faults, DeviceFaultTest, ::testing::Values(kCases[0], kCases[1]),
                         CaseName);

}  // namespace
