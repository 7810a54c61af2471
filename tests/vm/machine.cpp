// The QEMU machine: command line, the owned QEMU process with its console and
// QMP socket, the saved state, and one scenario run.
#include "machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "hostfile.h"
#include "newc.h"
#include "platform/core/unique.h"
#include "platform/proc/proc.h"

#ifndef VM_IMAGE_DIR
#error "VM_IMAGE_DIR must name the build tree's vm directory"
#endif

namespace vm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kQemu[] = "qemu-system-x86_64";
constexpr const char kMemory[] = "256";
constexpr const char kKernelLine[] = "console=ttyS0 quiet panic=-1 init_on_free=1";
/// Size of the scenario disk: room for the archive of /out the guest writes back.
constexpr off_t kScenarioDiskBytes = off_t{64} << 20;
constexpr off_t kEmptyDiskBytes = off_t{1} << 20;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::optional<std::string> ReadFile(const std::string &path) { return ReadHostFile(path); }

bool WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out.flush());
}

bool SparseFile(const std::string &path, off_t size) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    return fd && ftruncate(fd.get(), size) == 0;
}

/// 64-bit FNV-1a over a file's bytes, folded into `hash`.
bool HashFile(const std::string &path, uint64_t &hash) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[1 << 16];
    for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) > 0;)
        for (ssize_t i = 0; i < n; ++i) hash = (hash ^ static_cast<unsigned char>(buf[i])) * 0x100000001b3ULL;
    return true;
}

void HashText(const std::string &text, uint64_t &hash) {
    for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ULL;
}

/// QEMU option values double their commas.
std::string OptionValue(const std::string &text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == ',') out.push_back(',');
    }
    return out;
}

/// A JSON string of `text`.
std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

/// A QMP block node reading and writing the host file `path`. Unlocked: a kept machine opens
/// an image again while its node of the run before still holds it. Without host flushes (`named`
/// a node of its own): the guest's flushes still reach the write log and the fault injector
/// above it, the host reads the image through its page cache anyway, and a swap (which flushes
/// the node it replaces) does not wait for the host's disk.
std::string FileNode(const std::string &path, const std::string &named = "") {
    return "{\"driver\":\"file\"," + (named.empty() ? "" : "\"node-name\":\"" + named + "\",") +
           "\"filename\":" + JsonString(path) + ",\"locking\":\"off\",\"cache\":{\"no-flush\":true}}";
}

/// One slot's drive: a plain raw file, the fault injector over it, or the write-log driver over it.
std::string DriveOption(int slot, const Disk &disk) {
    const std::string &image = disk.image, &log = disk.writeLog;
    std::string id = "id=disk" + std::to_string(slot) + ",if=none,cache=writeback,";
    if (log.empty() && !disk.faultRules.empty())
        return id + "werror=report,rerror=report,driver=raw,file.driver=blkdebug,file.config=" +
               OptionValue(disk.faultRules) + ",file.image.driver=file,file.image.filename=" + OptionValue(image);
    if (log.empty()) return id + "driver=raw,file.driver=file,file.filename=" + OptionValue(image);
    return id + "driver=blklogwrites,file.driver=file,file.filename=" + OptionValue(image) +
           ",log.driver=file,log.filename=" + OptionValue(log) + ",log-sector-size=512";
}

/// The command line. Instruction counting without real-time sleeps lets the guest's clock
/// jump over idle time (the program's mandated pauses cost no wall time). Everything but
/// the image paths, the files in `dir` and
/// `incoming` is part of the saved state's key.
/// A kept machine (`kept`) has the same devices, each on a raw node "diskN" whose file the runs
/// swap, error reports to the guest on every disk, and the trace of the writes always on.
std::vector<std::string> CommandLine(const std::string &dir, const std::vector<Disk> &slots,
                                     const std::string &incoming, bool kept = false) {
    std::vector<std::string> argv{kQemu,        "-accel",      "tcg",        "-icount",    "shift=auto,sleep=off",        "-smp",     "1",
                                  "-m",         kMemory,       "-nodefaults", "-no-user-config",
                                  "-display",   "none",        "-monitor",   "none",     "-no-reboot",
                                  "-kernel",    ImageDir() + "/vmlinux",    "-initrd",  ImageDir() + "/initramfs.cpio",
                                  "-append",    kKernelLine,   "-serial",    "stdio",    "-serial",
                                  "file:" + dir + "/ttyS1",    "-qmp",       "unix:" + dir + "/qmp.sock,server=on,wait=off"};
    for (int slot = 0; slot < kDiskSlots; ++slot) {
        const std::string n = std::to_string(slot);
        if (kept)
            argv.insert(argv.end(), {"-blockdev", "driver=raw,node-name=disk" + n + ",file.driver=file,file.locking=off,file.filename=" +
                                                      OptionValue(slots[slot].image),
                                     "-device", "virtio-blk-pci,drive=disk" + n + ",serial=slot" + n + ",addr=" +
                                                    std::to_string(4 + slot) + ",werror=report,rerror=report"});
        else
            argv.insert(argv.end(), {"-drive", DriveOption(slot, slots[slot]), "-device",
                                     "virtio-blk-pci,drive=disk" + n + ",serial=slot" + n + ",addr=" + std::to_string(4 + slot)});
    }
    // With a logged disk, the order of the writes across disks: one trace line per write the
    // guest submits (the logs themselves have no order between them). Not part of the key.
    if (kept || std::any_of(slots.begin(), slots.end(), [](const Disk &d) { return !d.writeLog.empty(); }))
        argv.insert(argv.end(), {"-trace", "enable=blk_co_pwritev,file=" + OptionValue(dir + "/writes.trace")});
    if (!incoming.empty()) argv.insert(argv.end(), {"-incoming", "exec:cat " + incoming});
    return argv;
}

/// The key of the saved state: what must be equal for a resume to work.
std::string StateKey(std::string &error) {
    static std::mutex lock;
    static std::string key;
    std::lock_guard<std::mutex> guard(lock);
    if (!key.empty()) return key;
    uint64_t hash = 0xcbf29ce484222325ULL;
    UniquePipe version(VLIBCPopen("/usr/bin/env", "r", kQemu, "--version", static_cast<char *>(nullptr)));
    char line[256] = {};
    if (!version || !std::fgets(line, sizeof line, version.get())) {
        error = "cannot run qemu-system-x86_64 --version";
        return "";
    }
    HashText(line, hash);
    if (!HashFile(ImageDir() + "/vmlinux", hash) || !HashFile(ImageDir() + "/initramfs.cpio", hash)) {
        error = "no kernel or initramfs in " + ImageDir() + " (scripts/vm-image makes them)";
        return "";
    }
    std::vector<Disk> slots(kDiskSlots);
    for (const std::string &arg : CommandLine("DIR", slots, "")) HashText(arg + '\n', hash);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    key = hex;
    return key;
}

/// A running QEMU: its process (killed and reaped with the object), console and QMP socket.
class Qemu {
public:
    bool Start(const std::vector<std::string> &argv, const std::string &dir, std::string &error) {
        int in[2], out[2];
        // The console's input is a socket, so that writing to an ended QEMU is an error, not SIGPIPE.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return Fail(error, "socketpair");
        UniqueFd inRead(in[0]);
        input_.reset(in[1]);
        if (pipe2(out, O_CLOEXEC) != 0) return Fail(error, "pipe");
        output_.reset(out[0]);
        UniqueFd outWrite(out[1]);
        UniqueFd errFile(open((dir + "/qemu.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        std::vector<char *> args;
        args.reserve(argv.size() + 1);
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) return Fail(error, "fork");
        if (pid == 0) {
            // QEMU dies with the process that started it, whatever ends that one.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(inRead.get(), 0);
            dup2(outWrite.get(), 1);
            if (errFile) dup2(errFile.get(), 2);
            execvp(args[0], args.data());
            _exit(127);
        }
        process_ = std::make_unique<ChildProcess>(pid);
        errPath_ = dir + "/qemu.err";
        qmpPath_ = dir + "/qmp.sock";
        return true;
    }

    /// Connects to QMP and leaves its greeting and capabilities negotiation behind.
    bool ConnectQmp(Clock::time_point deadline, std::string &error) {
        while (Clock::now() < deadline) {
            UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", qmpPath_.c_str());
            if (sock && connect(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                qmp_ = std::move(sock);
                return Command("{\"execute\":\"qmp_capabilities\"}", deadline, error).has_value();
            }
            if (Exited()) return Fail(error, "QEMU ended: " + Stderr());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Fail(error, "no QMP socket");
    }

    /// Sends one QMP command; its "return" line, or nullopt (error set) on an error or timeout.
    std::optional<std::string> Command(const std::string &json, Clock::time_point deadline, std::string &error) {
        std::string line = json + "\n";
        if (!WriteAll(qmp_.get(), line)) return Fail(error, "QMP write"), std::nullopt;
        while (true) {
            size_t nl;
            while ((nl = qmpBuffer_.find('\n')) != std::string::npos) {
                std::string reply = qmpBuffer_.substr(0, nl);
                qmpBuffer_.erase(0, nl + 1);
                if (reply.find("\"return\"") != std::string::npos) return reply;
                if (reply.find("\"error\"") != std::string::npos) return Fail(error, "QMP: " + reply), std::nullopt;
            }
            if (!ReadSome(qmp_.get(), qmpBuffer_, deadline)) return Fail(error, "QMP: no answer"), std::nullopt;
        }
    }

    /// Waits until the console shows a whole line starting with `marker` (since the run began);
    /// false at the deadline, at QEMU's end, or at a line starting with `instead` (when given).
    bool WaitConsole(const std::string &marker, Clock::time_point deadline, const std::string &instead = "") {
        while (true) {
            if (Shows(marker)) return true;
            if (!instead.empty() && Shows(instead)) return false;
            if (!ReadSome(output_.get(), console_, deadline)) return false;
            StampMarkers();
        }
    }

    /// Marker lines of the run with the host's seconds since `since` at which each arrived.
    std::vector<std::pair<std::string, double>> MarkerTimes() const {
        return {markerTimes_.begin() + static_cast<std::ptrdiff_t>(runMarkers_), markerTimes_.end()};
    }
    void TimeMarkersFrom(Clock::time_point since) { since_ = since; }
    /// A kept machine's next run: its console, markers and waits start here.
    void BeginRun() {
        runStart_ = console_.size();
        runMarkers_ = markerTimes_.size();
    }

    bool SendConsole(const std::string &line) { return WriteAll(input_.get(), line); }

    /// What the guest printed since the run began, without '\r'.
    std::string Console() const {
        std::string text;
        for (size_t i = runStart_; i < console_.size(); ++i)
            if (console_[i] != '\r') text.push_back(console_[i]);
        return text;
    }
    std::string Stderr() const { return ReadFile(errPath_).value_or(""); }
    void Stop() {
        if (process_) process_->KillAndReap();
    }

private:
    static bool Fail(std::string &error, const std::string &what) {
        error = what + (errno ? std::string(": ") + std::strerror(errno) : "");
        return false;
    }

    /// Whether the console shows a whole line starting with `marker` since the run began.
    bool Shows(const std::string &marker) const {
        size_t at = runStart_ == 0 && console_.rfind(marker, 0) == 0 ? 0 : console_.find("\n" + marker, runStart_ ? runStart_ - 1 : 0);
        return at != std::string::npos && console_.find('\n', at + 1) != std::string::npos;
    }

    bool Exited() {
        std::optional<ExitStatus> status;
        return process_ && process_->Poll(&status) != ChildProcess::State::Running;
    }

    /// Sends all of `data` on socket `fd`; false when the other end is gone.
    static bool WriteAll(int fd, const std::string &data) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    /// Appends what `fd` has within the deadline; false at the deadline or end of file.
    static bool ReadSome(int fd, std::string &buffer, Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) return true;
        if (ready <= 0) return false;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        buffer.append(buf, static_cast<size_t>(n));
        return true;
    }

    /// Notes the arrival of every whole "@@" line read since the last call.
    void StampMarkers() {
        for (size_t nl; (nl = console_.find('\n', stamped_)) != std::string::npos; stamped_ = nl + 1) {
            size_t at = console_.find_first_not_of('\r', stamped_);
            if (at < nl && console_.compare(at, 2, "@@") == 0)
                markerTimes_.emplace_back(console_.substr(at, nl - at - (console_[nl - 1] == '\r')), SecondsSince(since_));
        }
    }

    std::unique_ptr<ChildProcess> process_;
    Clock::time_point since_ = Clock::now();
    size_t stamped_ = 0, runStart_ = 0, runMarkers_ = 0;
    std::vector<std::pair<std::string, double>> markerTimes_;
    UniqueFd input_, output_, qmp_;
    std::string console_, qmpBuffer_, errPath_, qmpPath_;
};

/// Cold boot to "@@VM READY", the state saved to `target` when it is not empty.
bool ColdBoot(const std::string &target, std::string &error) {
    ScratchDir dir;
    if (dir.path().empty()) return error = "no temporary directory", false;
    std::vector<Disk> slots(kDiskSlots);
    for (int i = 0; i < kDiskSlots; ++i) {
        slots[i].image = dir.path() + "/slot" + std::to_string(i) + ".img";
        if (!SparseFile(slots[i].image, kEmptyDiskBytes)) return error = "cannot make " + slots[i].image, false;
    }
    Qemu qemu;
    auto deadline = Clock::now() + std::chrono::seconds(120);
    if (!qemu.Start(CommandLine(dir.path(), slots, ""), dir.path(), error)) return false;
    if (!qemu.ConnectQmp(deadline, error)) return false;
    if (!qemu.WaitConsole("@@VM READY", deadline))
        return error = "cold boot did not reach READY: " + qemu.Console() + qemu.Stderr(), false;
    if (target.empty()) return true;
    const std::string partial = target + ".partial";
    if (!qemu.Command("{\"execute\":\"migrate\",\"arguments\":{\"uri\":\"exec:cat > " + partial + "\"}}", deadline,
                      error))
        return false;
    while (true) {
        auto status = qemu.Command("{\"execute\":\"query-migrate\"}", deadline, error);
        if (!status) return false;
        if (status->find("\"completed\"") != std::string::npos) break;
        if (status->find("\"failed\"") != std::string::npos) return error = "migrate: " + *status, false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    qemu.Stop();
    if (rename(partial.c_str(), target.c_str()) != 0) return error = "cannot keep the saved state", false;
    return true;
}

/// Starts QEMU on the saved state and waits until the guest runs; false (error set) when it
/// did not come up.
bool Resume(Qemu &qemu, const std::vector<std::string> &argv, const std::string &dir, Clock::time_point deadline,
            std::string &error) {
    if (!qemu.Start(argv, dir, error) || !qemu.ConnectQmp(deadline, error)) return false;
    // Input reaches the guest only once it runs: before that the incoming state would overwrite it.
    // A state that cannot be loaded ends QEMU, and with it the QMP connection.
    while (true) {
        auto status = qemu.Command("{\"execute\":\"query-status\"}", deadline, error);
        if (!status) return error += " " + qemu.Stderr(), false;
        if (status->find("\"status\": \"running\"") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::string ImageDir() { return VM_IMAGE_DIR; }

std::vector<std::string> Result::Markers(const std::string &tag) const {
    std::vector<std::string> found;
    std::istringstream lines(console);
    const std::string prefix = "@@" + tag + " ";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
        else if (line == "@@" + tag) found.emplace_back();
    }
    return found;
}

std::string SavedState(std::string &error) {
    std::string key = StateKey(error);
    if (key.empty()) return "";
    const std::string dir = ImageDir() + "/state";
    mkdir(dir.c_str(), 0755);
    std::string state = dir + "/saved-" + key + ".state";
    UniqueFd lock(open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock || flock(lock.get(), LOCK_EX) != 0) return error = "cannot lock " + dir, "";
    struct stat st;
    if (stat(state.c_str(), &st) == 0 && st.st_size > 0) return state;
    // States of other kernels, initramfs or command lines go.
    if (std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir); d) {
        while (dirent *e = readdir(d.get()))
            if (std::strncmp(e->d_name, "saved-", 6) == 0) unlink((dir + "/" + e->d_name).c_str());
    }
    if (!ColdBoot(state, error)) return "";
    return state;
}

double ColdBootSeconds() {
    std::string error;
    auto start = Clock::now();
    return ColdBoot("", error) ? SecondsSince(start) : -1;
}

namespace {

/// The newc archive of `scenario`; false (error set) when a host file cannot be read.
bool ScenarioArchive(const Scenario &scenario, std::string &bytes, std::string &error) {
    NewcWriter archive;
    archive.File("main", scenario.main, 0755);
    for (const GuestFile &f : scenario.files) archive.File(f.path, f.content, f.mode);
    for (const auto &[path, host] : scenario.hostFiles) {
        auto content = ReadFile(host);
        if (!content) return error = "cannot read " + host, false;
        archive.File(path, *content, 0755);
    }
    bytes = archive.Finish();
    return true;
}

off_t ScenarioDiskBytes(const std::string &archive) {
    return std::max<off_t>(kScenarioDiskBytes, static_cast<off_t>(archive.size()) + (1 << 20));
}

/// The files of the newc archive at the start of the image `path`, read only as far as the
/// archive goes (the scenario disk is 64 MiB, the archive mostly a few KiB).
std::optional<std::map<std::string, std::string>> ReadArchive(const std::string &path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string data;
    for (size_t want = size_t{1} << 16;; want *= 4) {
        const size_t had = data.size();
        data.resize(want);
        size_t got = had;
        for (ssize_t n; got < want && (n = read(fd.get(), data.data() + got, want - got)) > 0;) got += static_cast<size_t>(n);
        data.resize(got);
        if (auto files = ReadNewc(data)) return files;
        if (got < want) return std::nullopt;
    }
}

/// Sends the line that starts the run and collects it into `result`: console, markers, exit
/// code, and /out from the scenario disk's image. Whether it began and ended are in `result`.
void Collect(Qemu &qemu, const std::string &goLine, Clock::time_point start, Clock::time_point deadline,
             const std::string &scenarioImage, Result &result) {
    qemu.TimeMarkersFrom(start);
    if (!qemu.SendConsole(goLine)) {
        result.error = "cannot write to the console";
        return;
    }
    // A kept machine that is not clean says so and ends the run without beginning it.
    result.started = qemu.WaitConsole("@@VM BEGIN", deadline, "@@VM DONE");
    result.done = result.started && qemu.WaitConsole("@@VM DONE", deadline);
    result.timedOut = !result.done && Clock::now() >= deadline;
    result.console = qemu.Console();
    result.markerSeconds = qemu.MarkerTimes();
    if (auto done = result.Markers("VM DONE"); !done.empty()) result.exitCode = static_cast<int>(std::strtol(done.back().c_str(), nullptr, 10));
    if (!result.done) result.error = result.timedOut ? "timed out" : "the machine ended early: " + qemu.Stderr();
    if (result.done) {
        auto out = ReadArchive(scenarioImage);
        if (out) result.out = std::move(*out);
        else result.error = "no archive of /out on the scenario disk";
    }
}

std::string GoLine(const std::string &extra) {
    return "\ngo " + std::to_string(std::time(nullptr)) + " " + std::to_string(kDiskSlots) + extra + "\n";
}

}  // namespace

Result Run(const std::vector<Disk> &disks, const Scenario &scenario, const Options &options) {
    Result result;
    auto start = Clock::now();
    auto deadline = start + std::chrono::seconds(options.timeoutSeconds);
    if (disks.size() > static_cast<size_t>(kDiskSlots - 1)) return result.error = "too many disks", result;
    std::string state = SavedState(result.error);
    if (state.empty()) return result;
    ScratchDir dir;
    if (dir.path().empty()) return result.error = "no temporary directory", result;

    // Slot 0: the scenario archive; the caller's disks; small empty disks in the other slots.
    std::string bytes;
    if (!ScenarioArchive(scenario, bytes, result.error)) return result;
    std::vector<Disk> slots(kDiskSlots);
    slots[0].image = dir.path() + "/scenario.img";
    if (!WriteFile(slots[0].image, bytes) || !SparseFile(slots[0].image, ScenarioDiskBytes(bytes)))
        return result.error = "cannot write the scenario disk", result;
    for (int i = 1; i < kDiskSlots; ++i) {
        const Disk *given = static_cast<size_t>(i) <= disks.size() ? &disks[i - 1] : nullptr;
        if (given && !given->image.empty()) {
            slots[i] = *given;
            if (!slots[i].writeLog.empty() && !WriteFile(slots[i].writeLog, ""))
                return result.error = "cannot create " + slots[i].writeLog, result;
        } else {
            slots[i].image = dir.path() + "/empty" + std::to_string(i) + ".img";
            if (!SparseFile(slots[i].image, kEmptyDiskBytes)) return result.error = "cannot make an empty disk", result;
        }
    }

    auto qemu = std::make_unique<Qemu>();
    if (!Resume(*qemu, CommandLine(dir.path(), slots, state), dir.path(), deadline, result.error)) {
        // A state this QEMU cannot load (its version string did not change) is made afresh, once.
        qemu = std::make_unique<Qemu>();
        unlink(state.c_str());
        state = SavedState(result.error);
        if (state.empty()) return result;
        for (const Disk &slot : slots)
            if (!slot.writeLog.empty()) WriteFile(slot.writeLog, "");
        if (!Resume(*qemu, CommandLine(dir.path(), slots, state), dir.path(), deadline, result.error)) return result;
        result.error.clear();
    }
    result.resumeSeconds = SecondsSince(start);
    Collect(*qemu, GoLine(""), start, deadline, slots[0].image, result);
    qemu->Stop();
    result.serialPort = ReadFile(dir.path() + "/ttyS1").value_or("");
    result.writeTrace = ReadFile(dir.path() + "/writes.trace").value_or("");
    result.seconds = SecondsSince(start);
    return result;
}

struct Machine::Kept {
    ScratchDir dir;
    std::unique_ptr<Qemu> qemu;
    std::vector<off_t> sizes;         ///< of each slot's disk, as the guest probed them
    std::vector<std::string> nodes;   ///< each slot's block node of the run before ("" for the first)
    std::vector<std::string> logs;    ///< each slot's private write log of the run before
    uint64_t archive = 0;             ///< digest of the archive the guest has unpacked (0: none)
    int runs = 0, resumes = 0;

    void Drop() {
        qemu.reset();
        nodes.assign(kDiskSlots, "");
        archive = 0;
        for (std::string &log : logs)
            if (!log.empty()) unlink(log.c_str());
        logs.assign(kDiskSlots, "");
    }

    /// Resumes a machine whose slots have disks of `sizes` (placeholder files, swapped at once).
    bool Start(const std::vector<off_t> &slotSizes, Clock::time_point deadline, std::string &error) {
        Drop();
        std::vector<Disk> slots(kDiskSlots);
        for (int i = 0; i < kDiskSlots; ++i) {
            slots[i].image = dir.path() + "/placeholder" + std::to_string(i) + ".img";
            unlink(slots[i].image.c_str());
            if (!SparseFile(slots[i].image, slotSizes[i])) return error = "cannot make " + slots[i].image, false;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::string state = SavedState(error);
            if (state.empty()) return false;
            qemu = std::make_unique<Qemu>();
            if (Resume(*qemu, CommandLine(dir.path(), slots, state, true), dir.path(), deadline, error)) {
                error.clear();
                sizes = slotSizes;
                ++resumes;
                return true;
            }
            // A state this QEMU cannot load (its version string did not change) is made afresh, once.
            qemu.reset();
            unlink(state.c_str());
        }
        return false;
    }

    /// Puts `disk` under slot `slot`: a new block node, the slot's raw node reopened on it, the
    /// node of the run before deleted (with the private log it wrote, if any).
    bool Swap(int slot, const Disk &disk, Clock::time_point deadline, std::string &error) {
        const std::string node = "run" + std::to_string(runs) + "slot" + std::to_string(slot);
        std::string add;
        std::string log;
        if (!disk.writeLog.empty()) {
            // The guest's writes go to a log of the machine's own, copied to the caller's when the
            // run has ended: the next swap's flush of this node must not reach the caller's file.
            log = dir.path() + "/" + node + ".log";
            if (!WriteFile(log, "")) return error = "cannot create " + log, false;
            add = "{\"driver\":\"blklogwrites\",\"node-name\":\"" + node + "\",\"file\":" + FileNode(disk.image) +
                  ",\"log\":" + FileNode(log) + ",\"log-sector-size\":512}";
        } else if (!disk.faultRules.empty()) {
            add = "{\"driver\":\"blkdebug\",\"node-name\":\"" + node + "\",\"config\":" + JsonString(disk.faultRules) +
                  ",\"image\":" + FileNode(disk.image) + "}";
        } else {
            add = FileNode(disk.image, node);
        }
        const std::string raw = "disk" + std::to_string(slot);
        if (!qemu->Command("{\"execute\":\"blockdev-add\",\"arguments\":" + add + "}", deadline, error) ||
            !qemu->Command("{\"execute\":\"blockdev-reopen\",\"arguments\":{\"options\":[{\"driver\":\"raw\",\"node-name\":\"" +
                               raw + "\",\"file\":\"" + node + "\"}]}}",
                           deadline, error))
            return false;
        if (!nodes[slot].empty() &&
            !qemu->Command("{\"execute\":\"blockdev-del\",\"arguments\":{\"node-name\":\"" + nodes[slot] + "\"}}", deadline, error))
            return false;
        if (!logs[slot].empty()) unlink(logs[slot].c_str());
        nodes[slot] = node;
        logs[slot] = log;
        return true;
    }
};

Machine::Machine() : kept_(std::make_unique<Kept>()) { kept_->Drop(); }
Machine::~Machine() { kept_->Drop(); }
int Machine::Resumes() const { return kept_->resumes; }

Result Machine::Run(const std::vector<Disk> &disks, const Scenario &scenario, const Options &options) {
    Kept &k = *kept_;
    Result result;
    auto start = Clock::now();
    auto deadline = start + std::chrono::seconds(options.timeoutSeconds);
    if (disks.size() > static_cast<size_t>(kDiskSlots - 1)) return result.error = "too many disks", result;
    if (k.dir.path().empty()) return result.error = "no temporary directory", result;
    std::string bytes;
    if (!ScenarioArchive(scenario, bytes, result.error)) return result;
    uint64_t digest = 0xcbf29ce484222325ULL;
    HashText(bytes, digest);
    ++k.runs;

    // Slot 0: emptied (no /out of the run before), with the archive unless the guest has it.
    std::vector<Disk> slots(kDiskSlots);
    slots[0].image = k.dir.path() + "/scenario.img";
    const bool unpacked = k.qemu && digest == k.archive;
    if (!WriteFile(slots[0].image, unpacked ? "" : bytes) || !SparseFile(slots[0].image, ScenarioDiskBytes(bytes)))
        return result.error = "cannot write the scenario disk", result;
    std::vector<off_t> sizes(kDiskSlots);
    for (int i = 0; i < kDiskSlots; ++i) {
        const Disk *given = i > 0 && static_cast<size_t>(i) <= disks.size() ? &disks[i - 1] : nullptr;
        if (given && !given->image.empty()) {
            slots[i] = *given;
        } else if (i > 0) {
            slots[i].image = k.dir.path() + "/empty" + std::to_string(i) + ".img";
            unlink(slots[i].image.c_str());
            if (!SparseFile(slots[i].image, kEmptyDiskBytes)) return result.error = "cannot make an empty disk", result;
        }
        struct stat st {};
        if (stat(slots[i].image.c_str(), &st) != 0) return result.error = "no image " + slots[i].image, result;
        sizes[i] = st.st_size;
    }
    if (k.qemu && sizes != k.sizes) k.Drop();
    // A swap flushes the node it replaces; a fault injector there may fail that flush (a rule
    // still pending): then the run gets a fresh machine.
    bool ready = false;
    for (int attempt = 0; attempt < 2 && !ready; ++attempt) {
        if (attempt > 0) k.Drop();
        ready = k.qemu || k.Start(sizes, deadline, result.error);
        for (int i = 0; ready && i < kDiskSlots; ++i) ready = k.Swap(i, slots[i], deadline, result.error);
    }
    if (!ready) {
        k.Drop();
        return result;
    }
    result.error.clear();
    // The trace and the second serial port of a kept machine grow run by run: this run's part.
    const std::string trace = k.dir.path() + "/writes.trace", serial = k.dir.path() + "/ttyS1";
    auto sizeOf = [](const std::string &path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : size_t{0};
    };
    const size_t traced = sizeOf(trace), printed = sizeOf(serial);
    // Between runs the machine is stopped: an idle guest would spin, its clock jumping to each timer.
    if (!k.qemu->Command("{\"execute\":\"cont\"}", deadline, result.error)) {
        k.Drop();
        return result;
    }
    result.resumeSeconds = SecondsSince(start);
    k.qemu->BeginRun();
    k.archive = 0;  // unknown until the guest has begun
    Collect(*k.qemu, GoLine(std::string(" keep ") + (unpacked ? "same" : "new")), start, deadline, slots[0].image, result);
    if (result.started) k.archive = digest;
    if (std::vector<std::string> dirty = result.Markers("VM DIRTY"); !dirty.empty()) {
        result.done = false;
        result.error = "the kept machine was not clean:";
        for (const std::string &line : dirty) result.error += "\n" + line;
    }
    if (std::any_of(slots.begin(), slots.end(), [](const Disk &d) { return !d.writeLog.empty(); })) {
        std::string all = ReadFile(trace).value_or("");
        result.writeTrace = all.size() > traced ? all.substr(traced) : "";
    }
    std::string port = ReadFile(serial).value_or("");
    result.serialPort = port.size() > printed ? port.substr(printed) : "";
    for (int i = 0; i < kDiskSlots; ++i) {
        if (slots[i].writeLog.empty()) continue;
        std::error_code failed;
        std::filesystem::copy_file(k.logs[i], slots[i].writeLog, std::filesystem::copy_options::overwrite_existing, failed);
        if (failed && result.error.empty()) result.error = "cannot copy the write log to " + slots[i].writeLog;
    }
    if (!result.done || !result.error.empty() || !k.qemu->Command("{\"execute\":\"stop\"}", deadline, result.error))
        k.Drop();
    result.seconds = SecondsSince(start);
    return result;
}

}  // namespace vm
