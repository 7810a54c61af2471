// The fixture of the updpatch tests: a boot folder, a root image and a VERSION
// key file in a temporary folder, and the built tool run on them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/run_program.h"

// Bytes that differ from each other, so that any other sample position gives another sum.
inline std::string Distinct(size_t n, int start) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(start + static_cast<int>(i));
    return s;
}

inline const char kVersionFile[] =
    "# keys of the release\n"
    "unique=\"orvo_x86_vs100\"\n"
    "majorversion=\"6\"\nminorversion=\"2\"\nproductversion=\"6.2\"\nbuildphase=\"0\"\n"
    "buildnumber=\"4300\"\nextractsize=\"1024\"\npackageextractsize=\"0\"\n"
    "indexdbextractsize=\"0\"\nvelmhdpackimgextractsize=\"0\"\n";

class UpdpatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        std::filesystem::create_directory(dir / "boot");
        WriteFile(dir / "boot/zImage", Distinct(40, 33));
        WriteFile(dir / "boot/rd.gz", Distinct(60, 40));
        WriteFile(dir / "boot/grub_cksum.velm", Distinct(25, 50));
        WriteFile(dir / "boot/vender", "");
        WriteFile(dir / "root.img", Distinct(90, 30));
        WriteFile(dir / "VERSION.in", kVersionFile);
    }

    ProgramResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), UPDPATCH_BINARY);
        return RunProgram(args, dir);
    }

    // Runs the tool with one more variable in its environment ("NAME=VALUE").
    ProgramResult RunWithEnvironment(const std::string &variable, std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/env", variable, UPDPATCH_BINARY});
        return RunProgram(args, dir);
    }

    // A build without the program unless `extra` names one.
    ProgramResult Build(const std::string &out, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"build", "--boot", dir / "boot", "--root", dir / "root.img",
                                      "--version-file", dir / "VERSION.in"};
        if (std::find(extra.begin(), extra.end(), "--updater") == extra.end()) args.push_back("--no-updater");
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out);
        return Run(args);
    }

    // Names in the folder other than the boot folder and the inputs: what a build left behind.
    std::set<std::string> Leftovers() {
        std::set<std::string> names = dir.Names();
        for (const char *input : {"boot", "root.img", "VERSION.in"}) names.erase(input);
        return names;
    }

    TempDir dir;
};
