// The runner itself: a scenario goes in, its markers, exit code and /out come back,
// what the guest writes to a disk is in the image, and the write log records it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "hostfile.h"
#include "machine.h"
#include "writelog.h"

namespace {

std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

class Scratch {
public:
    std::string File(const std::string &name, off_t size) const {
        std::string p = dir_.path() + "/" + name;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            if (ftruncate(fd, size) != 0) p.clear();
            close(fd);
        }
        return p;
    }
    const std::string &path() const { return dir_.path(); }

private:
    vm::ScratchDir dir_;
};

TEST(VmRunnerTest, ScenarioInMarkersAndFilesOutDiskWritesInTheImage) {
    Scratch scratch;
    const std::string disk = scratch.File("disk.img", 4 << 20);
    const std::string logged = scratch.File("logged.img", 4 << 20);
    const std::string log = scratch.path() + "/logged.log";
    vm::Scenario s;
    s.files.push_back({"data/payload", "written by the guest\n", 0644});
    s.main = "echo @@MARK start\n"
             "cat /sys/block/vdb/serial; echo\n"
             "dd if=data/payload of=/dev/vdb bs=512 seek=8 conv=sync,fsync 2>/dev/null || exit 9\n"
             "dd if=data/payload of=/dev/vdc bs=512 seek=1 conv=sync 2>/dev/null && sync || exit 9\n"
             "dd if=data/payload of=/dev/vdc bs=512 seek=3 conv=sync,fsync 2>/dev/null || exit 9\n"
             "mkdir -p /out/sub && cp data/payload /out/sub/copy\n"
             "echo @@MARK end $(blockdev --getsize64 /dev/vdb)\n"
             "exit 7\n";
    vm::Result r = vm::Run({{disk, ""}, {logged, log}}, s);
    ASSERT_TRUE(r.done) << r.error << "\n" << r.console;
    EXPECT_EQ(r.exitCode, 7) << r.console;
    EXPECT_EQ(r.Markers("MARK"), (std::vector<std::string>{"start", "end 4194304"})) << r.console;
    EXPECT_NE(r.console.find("slot1\n"), std::string::npos) << r.console;
    EXPECT_EQ(r.out["sub/copy"], "written by the guest\n");

    const std::string payload = "written by the guest\n";
    EXPECT_EQ(Slurp(disk).substr(8 * 512, payload.size()), payload);
    const std::string image = Slurp(logged);
    EXPECT_EQ(image.substr(512, payload.size()), payload);
    EXPECT_EQ(image.substr(3 * 512, payload.size()), payload);

    // The log holds both writes and the flush of the fsync; replayed onto an empty disk it
    // gives the image.
    auto parsed = vm::ReadWriteLog(log);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_GE(parsed->Writes(), 2u);
    EXPECT_GE(parsed->Flushes(), 1u);
    const std::string replay = scratch.File("replay.img", 4 << 20);
    ASSERT_TRUE(vm::ReplayWriteLog(*parsed, log, parsed->entries.size(), replay));
    EXPECT_TRUE(Slurp(replay) == image);
}

TEST(VmRunnerTest, TimeLimitKillsTheMachine) {
    vm::Scenario s;
    // A busy guest: its idle time would pass at once (the clock skips it).
    s.main = "echo @@MARK waiting\nwhile :; do :; done\n";
    vm::Options options;
    options.timeoutSeconds = 8;
    vm::Result r = vm::Run({}, s, options);
    EXPECT_FALSE(r.done);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.Markers("MARK"), std::vector<std::string>{"waiting"}) << r.console << r.error;
    EXPECT_LT(r.seconds, 12);
}

// A kept machine: the second run resumes nothing, sees the disk as the host left it (not as the
// guest cached it), finds nothing the first run left (files in the root and /tmp, a mount, a
// process, the host name), and its write log and trace hold its own writes only.
TEST(VmMachineTest, RunsShareOneMachineAndNothingOfARunReachesTheNext) {
    Scratch scratch;
    const std::string disk = scratch.File("disk.img", 4 << 20);
    const std::string log = scratch.path() + "/disk.log";
    auto put = [&](const std::string &text, off_t at) {
        std::fstream f(disk, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(at);
        f << text;
    };
    put("first", 8 * 512);
    vm::Scenario s;
    s.main = "echo \"@@SEEN $(dd if=/dev/vdb bs=512 skip=8 count=1 2>/dev/null | tr -d '\\000')\"\n"
             "left=''\n"
             "for f in /tmp/left /etc/left /usr/bin/left; do [ -e $f ] && left=\"$left $f\"; done\n"
             "grep -q ' /mnt ' /proc/mounts && left=\"$left mount\"\n"
             "pidof sleep > /dev/null && left=\"$left process\"\n"
             "[ \"$(hostname)\" = left ] && left=\"$left hostname\"\n"
             "echo \"@@LEFT$left\"\n"
             "touch /tmp/left /etc/left /usr/bin/left && mkdir -p /mnt && mount -t tmpfs left /mnt && hostname left\n"
             "sleep 1000 &\n"
             "echo run > /out/run\n"
             "printf guest | dd of=/dev/vdb bs=512 seek=16 conv=sync,fsync 2>/dev/null\n"
             "exit 3\n";
    vm::Machine machine;
    vm::Result first = machine.Run({{disk, ""}}, s);
    ASSERT_TRUE(first.done) << first.error << "\n" << first.console;
    EXPECT_EQ(first.exitCode, 3);
    EXPECT_EQ(first.Markers("SEEN"), std::vector<std::string>{"first"}) << first.console;
    EXPECT_EQ(first.Markers("LEFT"), std::vector<std::string>{""}) << first.console;
    EXPECT_EQ(first.out["run"], "run\n");
    EXPECT_EQ(first.writeTrace, "");
    EXPECT_EQ(Slurp(disk).substr(16 * 512, 5), "guest");

    put("second", 8 * 512);
    put(std::string(512, '\0'), 16 * 512);
    vm::Result second = machine.Run({{disk, log}}, s);
    ASSERT_TRUE(second.done) << second.error << "\n" << second.console;
    EXPECT_EQ(machine.Resumes(), 1);
    EXPECT_EQ(second.Markers("SEEN"), std::vector<std::string>{"second"}) << second.console;
    EXPECT_EQ(second.Markers("LEFT"), std::vector<std::string>{""}) << second.console;
    EXPECT_EQ(second.Markers("VM BEGIN").size(), 1U) << second.console;
    EXPECT_EQ(second.out, (std::map<std::string, std::string>{{"run", "run\n"}}));
    EXPECT_NE(second.writeTrace.find("blk_co_pwritev"), std::string::npos);
    // The log: this run's one write (and its flush), replayed onto the disk before the run it
    // gives the image.
    auto parsed = vm::ReadWriteLog(log);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->Writes(), 1U);
    EXPECT_EQ(parsed->Flushes(), 1U);  // the fsync's: the guest's own work between runs sends none
    const std::string image = Slurp(disk);
    put(std::string(512, '\0'), 16 * 512);
    ASSERT_TRUE(vm::ReplayWriteLog(*parsed, log, parsed->entries.size(), disk));
    EXPECT_TRUE(Slurp(disk) == image);
}

// A write error the kernel keeps for the next opener of a disk (a write-back failed, nobody
// synced the file since) does not reach the next run: its disk is a device of its own.
TEST(VmMachineTest, AWriteErrorLeftByARunIsNotReportedToTheNext) {
    Scratch scratch;
    const std::string disk = scratch.File("disk.img", 1 << 20);
    const std::string rules = scratch.path() + "/rules";
    std::ofstream(rules) << "[inject-error]\nevent = \"write_aio\"\nerrno = \"5\"\niotype = \"write\"\nsector = \"4\"\n";
    vm::Machine machine;
    vm::Scenario unsynced;
    unsynced.main = "printf data | dd of=/dev/vdb bs=512 seek=4 conv=sync 2>/dev/null; sync; echo @@WRITTEN\n";
    vm::Disk faulty{disk, ""};
    faulty.faultRules = rules;
    vm::Result first = machine.Run({faulty}, unsynced);
    ASSERT_TRUE(first.done) << first.error << "\n" << first.console;
    EXPECT_NE(first.console.find("I/O error"), std::string::npos) << first.console;
    vm::Scenario synced;
    synced.main = "if printf data | dd of=/dev/vdb bs=512 seek=4 conv=sync,fsync 2>/dev/null; then echo @@WRITE ok; else echo @@WRITE failed; fi\n";
    vm::Result second = machine.Run({{disk, ""}}, synced);
    ASSERT_TRUE(second.done) << second.error << "\n" << second.console;
    EXPECT_EQ(second.Markers("WRITE"), std::vector<std::string>{"ok"}) << second.console;
    EXPECT_EQ(machine.Resumes(), 1);
}

// What a run leaves in the kernel beyond its namespaces (here a loop device bound to a file)
// fails the next run as not clean; the run after that gets a fresh machine.
TEST(VmMachineTest, AGuestLeftUncleanFailsTheNextRunAndIsReplaced) {
    vm::Machine machine;
    vm::Scenario bind;
    bind.main = "dd if=/dev/zero of=/tmp/backing bs=1k count=64 2>/dev/null && losetup /dev/loop0 /tmp/backing && echo @@BOUND\n";
    vm::Result first = machine.Run({}, bind);
    ASSERT_TRUE(first.done) << first.error << "\n" << first.console;
    ASSERT_EQ(first.Markers("BOUND").size(), 1U) << first.console;
    vm::Scenario nothing;
    nothing.main = "echo @@RAN\n";
    vm::Result second = machine.Run({}, nothing);
    EXPECT_FALSE(second.done);
    EXPECT_NE(second.error.find("not clean"), std::string::npos) << second.error << "\n" << second.console;
    EXPECT_NE(second.error.find("loop0"), std::string::npos) << second.error;
    EXPECT_TRUE(second.Markers("RAN").empty());
    vm::Result third = machine.Run({}, nothing);
    EXPECT_TRUE(third.done) << third.error << "\n" << third.console;
    EXPECT_EQ(third.Markers("RAN").size(), 1U);
    EXPECT_EQ(machine.Resumes(), 2);
}

}  // namespace
