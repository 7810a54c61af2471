// Command-line entry of the virtual-machine appliance's runner:
//   vm_cli run [--disk IMAGE[:LOG]]... [--file GUEST=HOST]... SCRIPT   runs SCRIPT (a host file) as /scenario/main
//   vm_cli log LOG                                                    counts the entries of a write log
//   vm_cli bench RUNS [keep]                                          cold boot, then RUNS empty runs, each resumed
//                                                                     (or on one kept machine): seconds, CPU seconds a run
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "machine.h"
#include "writelog.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: vm_cli run [--disk IMAGE[:LOG]]... [--file GUEST=HOST]... SCRIPT\n"
                 "       vm_cli log LOG\n"
                 "       vm_cli bench RUNS [keep]\n");
    return 64;
}

int RunScript(int argc, char **argv) {
    std::vector<vm::Disk> disks;
    vm::Scenario scenario;
    std::string script;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--disk" && i + 1 < argc) {
            std::string value = argv[++i];
            size_t colon = value.find(':');
            disks.push_back({value.substr(0, colon), colon == std::string::npos ? "" : value.substr(colon + 1)});
        } else if (arg == "--file" && i + 1 < argc) {
            std::string value = argv[++i];
            size_t eq = value.find('=');
            if (eq == std::string::npos) return Usage();
            scenario.hostFiles.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else if (script.empty()) {
            script = arg;
        } else {
            return Usage();
        }
    }
    std::ifstream in(script);
    if (script.empty() || !in) return Usage();
    std::ostringstream text;
    text << in.rdbuf();
    scenario.main = text.str();
    vm::Result r = vm::Run(disks, scenario);
    std::fputs(r.console.c_str(), stdout);
    // When each marker arrived: where the time of a scenario goes.
    for (const auto &[m, t] : r.markerSeconds) std::printf("[vm] %.3f s %s\n", t, m.c_str());
    for (const auto &[name, content] : r.out) std::printf("[out] %s (%zu bytes)\n", name.c_str(), content.size());
    std::printf("[vm] resume %.2f s, total %.2f s, exit %d%s%s\n", r.resumeSeconds, r.seconds, r.exitCode,
                r.error.empty() ? "" : ", ", r.error.c_str());
    return r.done ? r.exitCode : 125;
}

int CountLog(const char *path) {
    auto log = vm::ReadWriteLog(path);
    if (!log) {
        std::fprintf(stderr, "vm_cli: cannot read the write log %s\n", path);
        return 1;
    }
    std::printf("entries %zu writes %zu flushes %zu\n", log->entries.size(), log->Writes(), log->Flushes());
    return 0;
}

/// CPU seconds of this process and the machines it reaped.
double CpuSeconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

int Bench(int runs, bool keep) {
    std::printf("cold %.2f\n", vm::ColdBootSeconds());
    std::string error;
    if (vm::SavedState(error).empty()) {
        std::fprintf(stderr, "vm_cli: %s\n", error.c_str());
        return 1;
    }
    vm::Scenario empty;
    empty.main = "true\n";
    const double cpu = CpuSeconds();
    {
        auto machine = keep ? std::make_unique<vm::Machine>() : nullptr;
        for (int i = 0; i < runs; ++i) {
            vm::Result r = machine ? machine->Run({}, empty) : vm::Run({}, empty);
            if (!r.done) {
                std::fprintf(stderr, "vm_cli: %s\n", r.error.c_str());
                return 1;
            }
            std::printf("resume %.2f run %.2f\n", r.resumeSeconds, r.seconds);
            for (const auto &[m, t] : r.markerSeconds) std::printf("  %.3f s %s\n", t, m.c_str());
        }
    }  // the kept machine ends here: reaped, its CPU time counts
    std::printf("%.2f CPU s a run\n", (CpuSeconds() - cpu) / runs);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return Usage();
    std::string mode = argv[1];
    if (mode == "run") return RunScript(argc, argv);
    if (mode == "log") return CountLog(argv[2]);
    if (mode == "bench")
        return Bench(std::max(1, static_cast<int>(std::strtol(argv[2], nullptr, 10))), argc > 3 && std::string(argv[3]) == "keep");
    return Usage();
}
