// The runner itself: a scenario goes in, its markers, exit code and /out come back,
// what the guest writes to a disk is in the image, and the write log records it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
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

}  // namespace
