// appliance_cli: opens a shell in, or runs a command in, a configured
// simulated appliance; measures creating and destroying one; runs the demo.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appliance.h"
#include "cost.h"
#include "demo.h"
#include "installed.h"
#include "patch.h"

namespace {

// Shown for an unknown option, a missing command or a wrong argument count; every caller then
// returns exit status 64.
void Usage() {
    std::fprintf(stderr,
                 "usage: appliance_cli [options] shell\n"
                 "       appliance_cli [options] run PROGRAM [ARGS...]\n"
                 "       appliance_cli [options] bench [COUNT]\n"
                 "       appliance_cli demo\n"
                 "       appliance_cli cost RUNS CACHEDIR [ROW...]  the updater's own cost (scripts/bench)\n"
                 "       appliance_cli cost-profile ROW CACHEDIR  one row of it under strace -c\n"
                 "options:\n"
                 "  --installed          installed system: /volume1, boot and factory partitions, /dev/sda\n"
                 "  --volume KIB         ext4 /volume1 of this size (default: a plain directory)\n"
                 "  --free KIB           available space on /volume1\n"
                 "  --md0 KIB            /dev/md0 of this size\n"
                 "  --no-initrd          network install (no /initrd)\n"
                 "  --patch DIR          write a patch for the installed system, with the updater, into DIR\n"
                 "  --copy HOST:INSIDE   copy a host file into the appliance\n"
                 "  --cwd DIR            working directory of the command (default /)\n"
                 "  --records            afterwards print syslog, install-flag writes, BIOS requests, serial bytes\n");
}

// Prints the appliance's records in a fixed order: syslog, install-flag writes, BIOS requests,
// then serial bytes. main calls it only after the command has ended, so each record holds
// everything the command produced.
void PrintRecords(appliance::Appliance &app) {
    std::printf("--- syslog\n");
    for (const appliance::SyslogLine &l : app.Syslog()) std::printf("<%d> %s\n", l.priority, l.message.c_str());
    std::printf("--- install flag writes: \"%s\"\n", app.InstallFlagWrites().c_str());
    std::printf("--- BIOS requests\n");
    for (const appliance::BiosRequest &r : app.BiosRequests())
        std::printf("0x%08X event 0x%llx length %lld\n", r.request, static_cast<long long>(r.EventCode()),
                    static_cast<long long>(r.EventLength()));
    std::printf("--- serial bytes:");
    for (unsigned char c : app.SerialBytes()) std::printf(" 0x%02x", c);
    std::printf("\n");
}

// Each timed cycle covers both Create and the destruction, and the times are sorted so the middle
// entry is the median. With the default count of 21 that is ms[10], the 11th of 21. Returns 1 when
// a creation fails and 2 when the median is above one second.
int Bench(const appliance::Config &config, int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto app = appliance::Appliance::Create(config);
        if (!app) {
            std::fprintf(stderr, "create failed: %s\n", appliance::Appliance::CreateError().c_str());
            return 1;
        }
        // Resetting inside the loop puts the teardown inside the measured interval instead of at
        // scope end.
        app.reset();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("create+destroy x%d: median %.1f ms, min %.1f ms, max %.1f ms\n", count, ms[ms.size() / 2], ms.front(),
                ms.back());
    return ms[ms.size() / 2] <= 1000.0 ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
    appliance::Config config;
    std::string patchDir, cwd = "/";
    std::vector<std::pair<std::string, std::string>> copies;
    bool records = false;
    int i = 1;
    // Takes the option's value by advancing i, so the loop's own ++i then moves past it. An option
    // with no value after it exits the process with 64.
    auto value = [&](const char *opt) -> const char * {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", opt);
            std::exit(64);
        }
        return argv[++i];
    };
    // Options are read only up to the first argument not starting with '-'. That argument is the
    // command, and for run any later dashes belong to the program.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string opt = argv[i];
        if (opt == "--installed") {
            // Replaces the whole config, so --volume, --md0 or --no-initrd given before
            // --installed are lost.
            config = appliance::InstalledSystem();
        } else if (opt == "--volume") {
            appliance::VolumeSpec v;
            v.sizeKiB = std::strtoull(value("--volume"), nullptr, 10);
            // Leaves exactly one volume, dropping any volumes set earlier, for example by
            // --installed.
            config.volumes = {v};
        } else if (opt == "--free") {
            // If no volume exists yet, a default one is made first. --free therefore works alone
            // and, after --volume or --installed, changes the first volume.
            if (config.volumes.empty()) config.volumes.emplace_back();
            config.volumes[0].freeKiB = std::strtoull(value("--free"), nullptr, 10);
        } else if (opt == "--md0") {
            config.md0KiB = std::strtoull(value("--md0"), nullptr, 10);
        } else if (opt == "--no-initrd") {
            config.initrd = false;
        } else if (opt == "--patch") {
            patchDir = value("--patch");
        } else if (opt == "--copy") {
            std::string copy = value("--copy");
            size_t colon = copy.find(':');
            if (colon == std::string::npos) return Usage(), 64;
            // Splits at the first colon, so the path inside may contain colons but the host path
            // may not.
            copies.emplace_back(copy.substr(0, colon), copy.substr(colon + 1));
        } else if (opt == "--cwd") {
            cwd = value("--cwd");
        } else if (opt == "--records") {
            records = true;
        } else {
            Usage();
            return 64;
        }
    }
    if (i >= argc) return Usage(), 64;
    std::string command = argv[i++];
    if (command == "demo") return appliance::RunDemo();
    // Needs at least RUNS and CACHEDIR, and every later argument is taken as a row number. With
    // fewer arguments the command matches nothing below and ends in the usage message.
    if (command == "cost" && i + 2 <= argc) {
        std::vector<size_t> only;
        for (int row = i + 2; row < argc; ++row) only.push_back(std::strtoul(argv[row], nullptr, 10));
        return appliance::RunCostBench(static_cast<int>(std::strtol(argv[i], nullptr, 10)), argv[i + 1], only);
    }
    // Accepts only exactly ROW and CACHEDIR; anything else falls through to the usage message.
    if (command == "cost-profile" && i + 2 == argc)
        return appliance::RunCostProfile(std::strtoul(argv[i], nullptr, 10), argv[i + 1]);
    // COUNT defaults to 21; a non-numeric COUNT parses as 0.
    if (command == "bench") return Bench(config, i < argc ? static_cast<int>(std::strtol(argv[i], nullptr, 10)) : 21);
    if (command != "shell" && command != "run") return Usage(), 64;

    auto app = appliance::Appliance::Create(config);
    if (!app) {
        std::fprintf(stderr, "appliance: %s\n", appliance::Appliance::CreateError().c_str());
        return 1;
    }
    // A failed copy or patch is only reported and the command still runs. Copies come first, then
    // the patch, so copied files are in place when the patch is written.
    for (const auto &[host, inside] : copies)
        if (!app->CopyIn(host, inside, 0755)) std::fprintf(stderr, "cannot copy %s\n", host.c_str());
    if (!patchDir.empty() && !appliance::WritePatch(*app, patchDir, appliance::MatchingPatch()))
        std::fprintf(stderr, "cannot write the patch into %s\n", patchDir.c_str());

    std::vector<std::string> argvInside;
    if (command == "shell") {
        argvInside = {"/bin/sh", "-i"};
    } else {
        if (i >= argc) return Usage(), 64;
        for (; i < argc; ++i) argvInside.push_back(argv[i]);
    }
    appliance::RunOptions options;
    options.cwd = cwd;
    options.inheritStdio = true;
    // A limit of 86400 seconds (one day), so an interactive shell is not cut off in practice.
    options.timeoutSeconds = 24 * 3600;
    appliance::RunResult r = app->Run(argvInside, options);
    if (records) PrintRecords(*app);
    if (r.signal) std::fprintf(stderr, "appliance: %s ended by signal %d\n", argvInside[0].c_str(), r.signal);
    // Death by a signal is mapped shell-style to 128 plus the signal, so signal 9 gives 137.
    return r.exitCode < 0 ? 128 + r.signal : r.exitCode;
}
