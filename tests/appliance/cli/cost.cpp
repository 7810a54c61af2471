// The benchmark of the updater's own cost. Every run is made in a fresh
// appliance (an upgradeable installed system with a patch holding a root image
// of zeros) with the probe "runcost" (tools/runcost.cpp):
//   - once captured: the commands the run starts, with their working
//     directories and the boot mount they saw, and the pauses it sleeps;
//   - `runs` times measured: the program's own CPU and peak memory read from
//     /proc at its exit (children excluded), and its wall time; each time
//     followed by a replay: the captured commands run alone, one after the
//     other, on the same files in an appliance set up the same way.
// The floor of a run is its pauses plus its commands run alone. Every figure
// is the median of its runs.
#include "cost.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "installed.h"
#include "patch.h"
#include "platform/boot/checksum.h"

namespace appliance {
namespace {

constexpr const char kPatchDir[] = "/volume1/upd@te";
constexpr const char kUpdater[] = "/volume1/upd@te/updater";
constexpr const char kProbe[] = "/usr/local/sbin/runcost";
constexpr const char kRecoveryRoot[] = "/recovery";
constexpr const char kCaptureFile[] = "/tmp/.runcost.capture";
constexpr const char kMeasureFile[] = "/tmp/.runcost.measure";
constexpr int kTimeoutSeconds = 900;

enum class Mode { kFull, kPreCheck, kRecoverCheck };

struct Row {
    const char *label;
    Mode mode;
    uint64_t imageKiB;  // the root image, uncompressed
    bool extract;       // -x: decompressed; otherwise too little room on the volume: moved
    int listLines;      // further lines (for other files) in the patch's checksum list
};

const Row kRows[] = {
    {"full run, move", Mode::kFull, 1024, false, 0},
    {"full run, -x", Mode::kFull, 1024, true, 0},
    {"full run, move", Mode::kFull, 64 * 1024, false, 0},
    {"full run, -x", Mode::kFull, 64 * 1024, true, 0},
    {"full run, move", Mode::kFull, 1024 * 1024, false, 0},
    {"full run, -x", Mode::kFull, 1024 * 1024, true, 0},
    {"full run, -x, 100,000-line patch list", Mode::kFull, 64 * 1024, true, 100000},
    {"pre-check -p", Mode::kPreCheck, 64 * 1024, false, 0},
    {"recovery check -a", Mode::kRecoverCheck, 64 * 1024, false, 0},
};

std::string SizeText(uint64_t kib) {
    return kib >= 1024 * 1024 ? std::to_string(kib / (1024 * 1024)) + " GiB" : std::to_string(kib / 1024) + " MiB";
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// The xz data of `kib` KiB of zeros, made once per size with the host's xz and kept in `cacheDir`.
std::string CompressedZeros(uint64_t kib, const std::string &cacheDir) {
    const std::string path = cacheDir + "/zeros-" + std::to_string(kib) + "k.xz";
    if (FILE *cached = fopen(path.c_str(), "rb")) {
        std::string data;
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, cached)) > 0;) data.append(buf, n);
        fclose(cached);
        if (!data.empty()) return data;
    }
    const std::string command = "mkdir -p '" + cacheDir + "' && head -c " + std::to_string(kib * 1024) +
                                " /dev/zero | xz -z -0 -T1 -c > '" + path + ".part' && mv '" + path + ".part' '" +
                                path + "'";
    if (std::system(command.c_str()) != 0) return "";
    return CompressedZeros(kib, cacheDir);
}

// Filler lines for files other than the boot files, as a long list has them.
std::string FillerLines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "4000000000 1048576 filler-" + std::to_string(i) + ".bin 1048580 512\n";
    return lines;
}

// A fresh appliance with the row's patch and the probe; nullptr on failure (reported).
std::unique_ptr<Appliance> SetUp(const Row &row, const std::string &compressed) {
    Config config = UpgradeableSystem();
    config.volumes[0].sizeKiB = std::max<uint64_t>(256 * 1024, row.imageKiB + 128 * 1024);
    std::unique_ptr<Appliance> app = Appliance::Create(config);
    if (!app) {
        fprintf(stderr, "bench: appliance: %s\n", Appliance::CreateError().c_str());
        return nullptr;
    }
    PatchSpec patch = UpgradePatch();
    patch.hda1Bytes.reset();
    patch.version["extractsize"] = std::to_string(row.imageKiB);
    patch.extra.push_back({"hda1.tgz", compressed, 0644, true});
    bool ok = WritePatch(*app, kPatchDir, patch);
    if (ok && row.listLines > 0) {
        const std::string list = std::string(kPatchDir) + "/" + VELM_CHECKSUM_LIST;
        ok = app->WriteFile(list, FillerLines(row.listLines) + app->ReadFile(list).value_or(""));
    }
    // Exactly the room the decompressed image needs, less one KiB: the image is moved.
    if (ok && row.mode == Mode::kFull && !row.extract) ok = app->SetAvailableKiB("/volume1", row.imageKiB + 10239);
    if (ok && row.mode == Mode::kRecoverCheck) {
        // A recovery patch whose list also names the image, uncompressed.
        PatchSpec recovery = UpgradePatch();
        recovery.hda1Bytes.reset();
        recovery.extra.push_back({"hda1.tgz", std::string(row.imageKiB * 1024, '\0'), 0644, true});
        ok = WritePatch(*app, std::string(kRecoveryRoot) + "/.velm/patch", recovery);
    }
    ok = ok && app->CopyIn(Appliance::ToolBinary("runcost"), kProbe, 0755);
    if (!ok) {
        fprintf(stderr, "bench: cannot set up \"%s\"\n", row.label);
        return nullptr;
    }
    return app;
}

// The updater's command line for the row, and its working directory.
std::vector<std::string> UpdaterArgs(const Row &row) {
    switch (row.mode) {
        case Mode::kFull:
            return row.extract ? std::vector<std::string>{kUpdater, "-x"} : std::vector<std::string>{kUpdater};
        case Mode::kPreCheck:
            return {kUpdater, "-p"};
        case Mode::kRecoverCheck:
            return {kUpdater, "-a", kRecoveryRoot};
    }
    return {};
}

RunResult RunProbe(Appliance &app, std::vector<std::string> argv) {
    argv.insert(argv.begin(), kProbe);
    RunOptions options;
    options.cwd = kPatchDir;
    options.timeoutSeconds = kTimeoutSeconds;
    return app.Run(argv, options);
}

// The value of a capture record "name\0value\0\n", or -1.
long long CaptureValue(const std::string &capture, const std::string &name) {
    const std::string key = "\n" + name + std::string(1, '\0');
    size_t at = capture.find(key);
    return at == std::string::npos ? -1 : std::strtoll(capture.c_str() + at + key.size(), nullptr, 10);
}

struct RowFigures {
    double hwmKiB = 0, cpuMs = 0, userMs = 0, sysMs = 0, wallS = 0, floorS = 0, pausesS = 0, childrenS = 0,
           mountS = 0, overS = 0;
    int commands = 0, exitStatus = -1, replayFailures = 0;
};

bool MeasureRow(const Row &row, int runs, const std::string &cacheDir, RowFigures &out) {
    const std::string compressed = CompressedZeros(row.imageKiB, cacheDir);
    if (compressed.empty()) {
        fprintf(stderr, "bench: cannot make the xz data of %s\n", SizeText(row.imageKiB).c_str());
        return false;
    }
    const std::vector<std::string> args = UpdaterArgs(row);

    std::string capture;
    {
        auto app = SetUp(row, compressed);
        if (!app) return false;
        std::vector<std::string> argv{"capture", kCaptureFile};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = RunProbe(*app, argv);
        capture = "\n" + app->ReadFile(kCaptureFile).value_or("");
        if (r.exitCode != 0 || CaptureValue(capture, "sleep") < 0) {
            fprintf(stderr, "bench: capture of \"%s\" failed: %s\n", row.label, r.err.c_str());
            return false;
        }
    }
    out.pausesS = static_cast<double>(CaptureValue(capture, "sleep")) / 1e9;
    out.mountS = static_cast<double>(CaptureValue(capture, "mount")) / 1e9;

    // Each measured run is followed by a replay, so that the two meet about the same load
    // on the machine; the difference column is the median of the pairs' differences.
    std::vector<double> hwm, cpu, user, sys, wall, children, over;
    for (int i = 0; i < runs; ++i) {
        auto app = SetUp(row, compressed);
        if (!app) return false;
        std::vector<std::string> argv{"measure", kMeasureFile};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = RunProbe(*app, argv);
        std::istringstream line(app->ReadFile(kMeasureFile).value_or(""));
        long long wallNs = -1, cpuNs = -1;
        long utime = -1, stime = -1, hwmKiB = -1;
        int exitStatus = -1;
        if (r.exitCode != 0 || !(line >> wallNs >> cpuNs >> utime >> stime >> hwmKiB >> exitStatus) || cpuNs < 0) {
            fprintf(stderr, "bench: measured run of \"%s\" failed: %s\n", row.label, r.err.c_str());
            return false;
        }
        out.exitStatus = exitStatus;
        wall.push_back(static_cast<double>(wallNs) / 1e9);
        cpu.push_back(static_cast<double>(cpuNs) / 1e6);
        user.push_back(10.0 * static_cast<double>(utime));
        sys.push_back(10.0 * static_cast<double>(stime));
        hwm.push_back(static_cast<double>(hwmKiB));

        app.reset();
        app = SetUp(row, compressed);
        if (!app || !app->WriteFile(kCaptureFile, capture.substr(1))) return false;
        r = RunProbe(*app, {"replay", kCaptureFile});
        std::istringstream replay(r.out);
        long long ns = -1;
        if (r.exitCode != 0 || !(replay >> ns >> out.commands >> out.replayFailures)) {
            fprintf(stderr, "bench: replay of \"%s\" failed: %s\n", row.label, r.err.c_str());
            return false;
        }
        children.push_back(static_cast<double>(ns) / 1e9);
        over.push_back(wall.back() - (out.pausesS + children.back()));
    }
    out.hwmKiB = Median(hwm);
    out.cpuMs = Median(cpu);
    out.userMs = Median(user);
    out.sysMs = Median(sys);
    out.wallS = Median(wall);
    out.childrenS = Median(children);
    out.floorS = out.pausesS + out.childrenS;
    out.overS = Median(over);
    return true;
}

}  // namespace

int RunCostBench(int runs, const std::string &cacheDir, const std::vector<size_t> &only) {
    printf("| run | root image | own peak memory (KiB) | own CPU (ms) | user / system (ms, 10 ms ticks) | wall (s) | "
           "floor (s) = pauses + commands alone | wall - floor (s, median of pairs) | own mount/umount calls (s) | commands | exit |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    fflush(stdout);
    int failures = 0;
    for (size_t index = 0; index < sizeof kRows / sizeof kRows[0]; ++index) {
        if (!only.empty() && std::find(only.begin(), only.end(), index) == only.end()) continue;
        const Row &row = kRows[index];
        RowFigures f;
        if (!MeasureRow(row, runs, cacheDir, f)) {
            printf("| %s | %s | failed | | | | | | | | |\n", row.label, SizeText(row.imageKiB).c_str());
            ++failures;
            continue;
        }
        printf("| %s | %s | %.0f | %.1f | %.0f / %.0f | %.2f | %.2f = %.0f + %.2f | %+.2f | %.2f | %d%s | %d |\n",
               row.label, SizeText(row.imageKiB).c_str(), f.hwmKiB, f.cpuMs, f.userMs, f.sysMs, f.wallS, f.floorS,
               f.pausesS, f.childrenS, f.overS, f.mountS, f.commands,
               f.replayFailures ? (" (" + std::to_string(f.replayFailures) + " nonzero)").c_str() : "",
               f.exitStatus);
        fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}

int RunCostProfile(size_t rowIndex, const std::string &cacheDir) {
    if (rowIndex >= sizeof kRows / sizeof kRows[0]) return 64;
    const Row &row = kRows[rowIndex];
    RunOptions options;
    options.cwd = kPatchDir;
    options.timeoutSeconds = kTimeoutSeconds;
    const std::string compressed = CompressedZeros(row.imageKiB, cacheDir);
    printf("%s, %s\n", row.label, SizeText(row.imageKiB).c_str());
    // Where the updater's own CPU goes: perf samples of its process only (--no-inherit),
    // user and kernel, by symbol.
    auto app = SetUp(row, compressed);
    if (!app) return 1;
    std::vector<std::string> argv{"/usr/bin/perf", "record", "-q", "--no-inherit", "-g", "-F", "20000", "-o", "/tmp/.perf"};
    for (const std::string &arg : UpdaterArgs(row)) argv.push_back(arg);
    RunResult r = app->Run(argv, options);
    // With call chains, each kernel entry point carries the time of everything below it.
    RunResult report = app->Run({"/usr/bin/perf", "report", "-i", "/tmp/.perf", "--stdio", "--children", "--sort",
                                 "sym", "-g", "none", "--percent-limit", "2"},
                                options);
    RunResult byDso = app->Run({"/usr/bin/perf", "report", "-i", "/tmp/.perf", "--stdio", "--no-children", "--sort",
                                "dso", "-g", "none"},
                               options);
    // The program's own code: self time of the functions in its binary, system-call stubs included.
    RunResult ownCode = app->Run({"/usr/bin/perf", "report", "-i", "/tmp/.perf", "--stdio", "--no-children", "--sort",
                                  "sym", "--dsos", "updater", "-g", "none", "--percent-limit", "0.5"},
                                 options);
    printf("\nperf record --no-inherit (exit %d):\n%s%s\nself time in the updater's own binary:\n%s", r.exitCode,
           byDso.out.c_str(), report.out.c_str(), ownCode.out.c_str());
    // Its system calls: strace -c without -f counts the updater's own process only.
    app.reset();
    app = SetUp(row, compressed);
    if (!app) return 1;
    argv = {"/usr/bin/strace", "-c", "-S", "calls", "-o", "/tmp/.strace"};
    for (const std::string &arg : UpdaterArgs(row)) argv.push_back(arg);
    r = app->Run(argv, options);
    printf("\nstrace -c (exit %d):\n%s", r.exitCode, app->ReadFile("/tmp/.strace").value_or("no output\n").c_str());
    return r.exitCode == 0 ? 0 : 1;
}

}  // namespace appliance
