// The write log on every disk of the machine's appliance during a full update (the
// root image moved) and during the factory partition mode: each disk the run writes
// has its writes in the log, and replaying the whole log onto the disk as it was
// gives the image the run left. Prints the writes and flushes per disk
// ("[ write log ] ..."), the figure scripts/bench-vm reports.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "hostfile.h"
#include "installed.h"
#include "device_scenario.h"
#include "vm_appliance.h"
#include "writelog.h"

namespace {

struct LogCase {
    const char *name;
    std::vector<std::string> args;
    bool factoryOnly;
};

class WriteLogMachineTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(WriteLogMachineTest, EveryDiskLogsWhatTheRunWrote) {
    const LogCase &c = GetParam();
    storage::Setup setup;
    setup.config = appliance::UpgradeableSystem();
    setup.patch = appliance::UpgradePatch();
    if (c.factoryOnly) {
        setup.config.version = "majorversion=\"6\"\nbuildnumber=\"5600\"\n";
        setup.patch.hda1Bytes.reset();
        setup.patch.biosRom.reset();
    }
    auto files = storage::PatchFiles(setup);
    ASSERT_TRUE(files.has_value());
    for (const appliance::PatchFile &f : *files)
        setup.config.volumes[0].files.push_back({std::string("upd@te/") + f.name, f.content, f.mode});
    std::string error;
    auto app = vm::VmAppliance::Create(setup.config, error);
    ASSERT_NE(app, nullptr) << error;

    const std::vector<std::string> disks{"/volume1", "/dev/velmboot2", "/dev/velmboot1"};
    std::map<std::string, std::string> before, logs;
    vm::ScratchDir scratch;
    const std::string &dir = scratch.path();
    ASSERT_FALSE(dir.empty());
    for (const std::string &d : disks) {
        before[d] = dir + "/" + std::to_string(before.size()) + ".img";
        logs[d] = before[d] + ".log";
        ASSERT_TRUE(vm::ReadHostFile(app->ImagePath(d)).has_value());
        std::string copy = "cp --sparse=always '" + app->ImagePath(d) + "' '" + before[d] + "'";
        ASSERT_EQ(std::system(copy.c_str()), 0);
        ASSERT_TRUE(app->LogWrites(d, logs[d]));
    }
    std::string script = "run_traced /volume1/upd@te /volume1/upd@te/updater";
    for (const std::string &a : c.args) script += " '" + a + "'";
    vm::Result r = app->Run(script + "\n");
    ASSERT_TRUE(r.done) << r.error << r.console;
    EXPECT_EQ(r.out["exit"], "0\n") << r.console;

    std::string row = c.name;
    for (const std::string &d : disks) {
        auto log = vm::ReadWriteLog(logs[d]);
        ASSERT_TRUE(log.has_value()) << d;
        // Replayed in full onto the disk as it was, the log gives the image the run left.
        ASSERT_TRUE(vm::ReplayWriteLog(*log, logs[d], log->entries.size(), before[d]));
        EXPECT_TRUE(vm::ReadHostFile(before[d]) == vm::ReadHostFile(app->ImagePath(d))) << d;
        row += " | " + d + ": " + std::to_string(log->Writes()) + " writes, " + std::to_string(log->Flushes()) +
               " flushes";
    }
    EXPECT_GT(vm::ReadWriteLog(logs["/dev/velmboot1"])->Writes(), 0u);
    if (!c.factoryOnly) {
        EXPECT_GT(vm::ReadWriteLog(logs["/dev/velmboot2"])->Writes(), 0u);
        EXPECT_GT(vm::ReadWriteLog(logs["/volume1"])->Writes(), 0u);
    }
    std::cout << "[ write log ] " << row << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Machine, WriteLogMachineTest,
                         ::testing::Values(LogCase{"full update", {}, false},
                                           LogCase{"factory partition mode", {"-f", "/volume1/upd@te"}, true}),
                         [](const ::testing::TestParamInfo<LogCase> &info) {
                             return std::string(info.param.factoryOnly ? "FactoryMode" : "FullUpdate");
                         });

}  // namespace
