// The fixture side of the simulated appliance: starting and ending it, file
// access and program runs from forked children that join its namespaces.
#include "appliance.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <dirent.h>

#include "internal.h"
#include "supervisor.h"

namespace appliance {
using namespace internal;

namespace {

// Starts an appliance by cloning a first process into new mount, PID, IPC and UTS namespaces,
// waiting for its ready message, then building storage, devices and the installed system inside
// it. File operations go through CallInside, while program runs and callables go through Spawn and
// Collect. Spawn forks a middle child that joins the namespaces and forks the worker. Collect
// drives the worker's pipes, its notification socket and the status pipe until the worker's wait
// status arrives or the deadline passes. The supervisor's events and kill pointers are set only
// for the span of one Collect call, and syslog and install-flag records are read from the first
// process's state directory after a Sync round trip.
std::string &LastCreateError() {
    static std::string error;
    return error;
}

// Blocked signals and ignored dispositions survive execve, so the worker clears the mask and sets
// every handler back to default before running anything.
void ResetSignals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
}

// Milliseconds of the monotonic clock; only differences against a deadline are used, so wall-clock
// changes do not move a timeout.
int NowMs() {
    using namespace std::chrono;
    return static_cast<int>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

/// Pipes of one spawned child, parent ends.
struct Spawned {
    // PID of the intermediate child, or -1 when a pipe or the fork failed; callers test only this
    // field.
    pid_t middle = -1;
    // Parent ends of the worker's stdin, stdout and stderr; status carries the worker's PID and
    // then its wait status; result is the read end of the callable's value pipe; notify receives
    // the device filter's listener descriptor.
    int in = -1, out = -1, err = -1, status = -1, result = -1, notify = -1;
};

/// Runs `inner` in a grandchild inside the appliance (PID namespace joined), with
/// standard streams on pipes; `inner` gets the descriptor for a result value.
template <typename Inner>
Spawned Spawn(pid_t init, const std::string &cwd, Inner inner, bool inheritStdio = false, bool watchRuns = false) {
    Spawned s;
    int in[2], out[2], err[2], st[2], res[2], nt[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(st, O_CLOEXEC) ||
        pipe2(res, O_CLOEXEC) || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, nt))
        return s;
    // Flushes stdio so that buffered output is not written twice, once by the parent and once by
    // the child.
    fflush(nullptr);
    pid_t middle = fork();
    if (middle == 0) {
        // The middle child dies with the test process instead of lingering.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(in[1]);
        close(out[0]);
        close(err[0]);
        close(st[0]);
        close(res[0]);
        close(nt[0]);
        // Exits 254 when joining fails; the parent then reads no worker PID, and Collect ends with
        // status -1.
        if (!EnterNamespaces(init, true)) _exit(254);
        // A process that joins a PID namespace stays outside it, and only children forked
        // afterwards are inside, hence the second fork.
        pid_t worker = fork();
        if (worker == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            ResetSignals();
            if (!inheritStdio) {
                // Gives the worker its own session and process group, which a kill of the
                // program's process group relies on; skipped when it shares the caller's terminal.
                setsid();
                dup2(in[0], 0);
                dup2(out[1], 1);
                dup2(err[1], 2);
            }
            // A bad working directory ends the worker with 127, its message going to the piped
            // stderr.
            if (chdir(cwd.c_str()) != 0) {
                dprintf(2, "appliance: cannot enter %s: %s\n", cwd.c_str(), strerror(errno));
                _exit(127);
            }
            // The device filter goes in last, so that only the program's own calls meet it.
            int listener = InstallDeviceFilter(watchRuns);
            // Hands the listener (or -1 when no filter was installed) to the parent under command
            // 'N'; Collect starts answering notifications once it arrives.
            SendWithFd(nt[1], 'N', listener);
            if (listener >= 0) close(listener);
            close(nt[1]);
            // `inner` is expected to exec or _exit; if it returns, for example after a failed
            // execve, the worker exits 127.
            inner(res[1]);
            _exit(127);
        }
        // The middle child drops its copies of the worker's ends, so the parent sees EOF on them
        // when the worker ends.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        close(res[1]);
        close(nt[1]);
        // The worker's host PID first, so that a timeout can end the worker itself and the
        // worker is reaped here rather than by the host's init.
        WriteAll(st[1], &worker, sizeof worker);
        // Retries on EINTR so that the status written next is the worker's real one.
        int status = 0;
        while (waitpid(worker, &status, 0) < 0 && errno == EINTR) {
        }
        WriteAll(st[1], &status, sizeof status);
        _exit(0);
    }
    // The parent closes the child-side ends, so that EOF on the status pipe follows the middle
    // child's exit.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    close(st[1]);
    close(res[1]);
    close(nt[1]);
    if (middle < 0) {
        for (int fd : {in[1], out[0], err[0], st[0], res[0], nt[0]}) close(fd);
        return s;
    }
    // Order matches the field order of Spawned: middle, in, out, err, status, result, notify.
    s = {middle, in[1], out[0], err[0], st[0], res[0], nt[0]};
    return s;
}

/// Feeds input, collects output, answers device notifications and waits for the spawned child.
/// Returns the raw wait status of the worker, or -1.
int Collect(Spawned &s, const std::string &input, int timeoutSeconds, std::string &out, std::string &err,
            bool &timedOut, SupervisorState &supervisor, const std::function<void()> &onTick = nullptr) {
    // Stays -1 until the worker sends it; poll skips entries with a negative descriptor.
    int listener = -1;
    // Zero until the first status message gives the worker's host PID.
    pid_t worker = 0;
    size_t written = 0;
    // With no input, stdin is closed at once so the program sees EOF instead of waiting.
    if (input.empty()) {
        close(s.in);
        s.in = -1;
    } else {
        // Non-blocking, so a full pipe cannot stall the loop.
        fcntl(s.in, F_SETFL, O_NONBLOCK);
    }
    int deadline = NowMs() + timeoutSeconds * 1000;
    int status = -1;
    bool done = false;
    // Reads until EAGAIN or EOF; it returns true on EOF.
    auto drain = [](int fd, std::string &into) {
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<size_t>(n));
        return n == 0;  // EOF
    };
    fcntl(s.out, F_SETFL, O_NONBLOCK);
    fcntl(s.err, F_SETFL, O_NONBLOCK);
    while (!done) {
        int left = deadline - NowMs();
        if (left <= 0) {
            // Kills the worker once its PID is known; before that the middle child is killed, and
            // the worker's parent-death signal takes it along.
            kill(worker > 0 ? worker : s.middle, SIGKILL);
            timedOut = true;
            break;
        }
        pollfd fds[6] = {{s.out, POLLIN, 0},    {s.err, POLLIN, 0},    {s.status, POLLIN, 0},
                         {s.notify, POLLIN, 0}, {listener, POLLIN, 0}, {s.in, POLLOUT, 0}};
        // With stdin closed the last entry is left out. The wait is 20 ms when onTick is set, else
        // 1 s, never past the deadline.
        int n = poll(fds, s.in >= 0 ? 6 : 5, std::min(left, onTick ? 20 : 1000));
        if (n < 0 && errno != EINTR) break;
        // Runs after every poll, including those that time out.
        if (onTick) onTick();
        if (n <= 0) continue;
        // The socket carries one message: the listener is taken, and the socket is closed and set
        // to -1 so poll ignores it afterwards.
        if (fds[3].revents) {
            char cmd;
            int fd = -1;
            ReceiveWithFd(s.notify, &cmd, &fd);
            close(s.notify);
            s.notify = -1;
            listener = fd;
        }
        if (listener >= 0 && (fds[4].revents & POLLIN)) HandleNotification(listener, supervisor);
        // Closes the listener on hangup only when no data is pending, so the last notifications
        // are still answered.
        if (listener >= 0 && (fds[4].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(fds[4].revents & POLLIN)) {
            close(listener);
            listener = -1;
        }
        if (fds[0].revents) drain(s.out, out);
        if (fds[1].revents) drain(s.err, err);
        // Partial writes advance `written`; stdin is closed after an error or once all input is
        // written.
        if (s.in >= 0 && fds[5].revents) {
            ssize_t w = write(s.in, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if (w < 0 || written == input.size()) {
                close(s.in);
                s.in = -1;
            }
        }
        // The first message is the worker's PID and the second its wait status. A short read of
        // the PID, as after exit 254, ends the loop with status -1.
        if (fds[2].revents) {
            if (worker == 0) {
                if (read(s.status, &worker, sizeof worker) != sizeof worker) done = true;
            } else {
                if (read(s.status, &status, sizeof status) != sizeof status) status = -1;
                done = true;
            }
        }
    }
    // Picks up output left in the pipes after the status arrived.
    drain(s.out, out);
    drain(s.err, err);
    for (int fd : {s.in, s.out, s.err, s.status, s.notify, listener})
        if (fd >= 0) close(fd);
    int middleStatus;
    // Reaps the middle child, which exits right after sending the status.
    while (waitpid(s.middle, &middleStatus, 0) < 0 && errno == EINTR) {
    }
    // A timed-out run reports -1 even if a status was read.
    return timedOut ? -1 : status;
}

}  // namespace

std::string Config::DefaultVersion() {
    return "majorversion=\"6\"\n"
           "minorversion=\"1\"\n"
           "productversion=\"6.1\"\n"
           "buildphase=\"0\"\n"
           "buildnumber=\"4200\"\n"
           "smallfixnumber=\"0\"\n";
}

std::string Config::DefaultInfo() {
    return "unique=\"orvo_x86_vs100\"\n"
           "os_name=\"ORVO\"\n";
}

const std::string &Appliance::CreateError() { return LastCreateError(); }

std::string Appliance::UpdaterBinary() { return UPDATER_BINARY; }

std::unique_ptr<Appliance> Appliance::Create(const Config &config) {
    std::string &error = LastCreateError();
    error.clear();
    // Control channel to the first process; sv[1] goes to the child, sv[0] stays here.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        error = std::string("socketpair: ") + strerror(errno);
        return nullptr;
    }
    FirstProcessSetup setup;
    setup.hostname = config.hostname;
    // Presence and text are passed separately, so a missing file can be told from an empty one.
    setup.hwVersion = config.hwVersion.has_value();
    setup.hwVersionText = config.hwVersion.value_or("");
    setup.hwRevision = config.hwRevision.has_value();
    setup.hwRevisionText = config.hwRevision.value_or("");
    fflush(nullptr);
    // A raw clone behaves like fork and puts the child first in the new namespaces.
    long pid = syscall(SYS_clone, CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS | SIGCHLD, nullptr,
                       nullptr, nullptr, nullptr);
    // The child closes the parent's end and hands its own end to FirstProcessMain.
    if (pid == 0) {
        close(sv[0]);
        FirstProcessMain(setup, sv[1]);
    }
    close(sv[1]);
    if (pid < 0) {
        error = std::string("clone: ") + strerror(errno);
        close(sv[0]);
        return nullptr;
    }
    // The object exists before the ready wait, so every failed return below destroys it, which
    // kills and reaps the first process.
    std::unique_ptr<Appliance> app(new Appliance(static_cast<pid_t>(pid), sv[0]));
    app->supervisor_->instantPauses = config.instantPauses;
    pollfd pfd{sv[0], POLLIN, 0};
    char buf[1024] = {};
    ssize_t n = -1;
    // Waits up to 30 s. 'R' means ready; any other first byte is followed by the error text, so
    // "Xno loop" becomes "no loop". A lone byte gives the generic message.
    if (poll(&pfd, 1, 30000) == 1) n = read(sv[0], buf, sizeof buf - 1);
    if (n < 1 || buf[0] != 'R') {
        error = n > 1 ? std::string(buf + 1) : "first process ended before it was ready";
        return nullptr;
    }
    // Storage, then devices, then the installed system, which is written through the running
    // appliance.
    if (!app->BuildStorage(config)) {
        error = "cannot build the storage (see above)";
        return nullptr;
    }
    if (!app->BuildDevices(config)) {
        error = "cannot build the devices";
        return nullptr;
    }
    if (!app->WriteInstalledSystem(config)) {
        error = "cannot write the installed system";
        return nullptr;
    }
    return app;
}

Appliance::Appliance(pid_t pid, int control)
    : pid_(pid), control_(control), supervisor_(std::make_unique<SupervisorState>()) {
    // The supervisor records BIOS requests and served vfat mounts straight into these vectors,
    // which BiosRequests() and ServedMounts() return.
    supervisor_->requests = &biosRequests_;
    supervisor_->mounts = &servedMounts_;
}

Appliance::~Appliance() {
    if (ttyMaster_ >= 0) close(ttyMaster_);
    if (ttySlave_ >= 0) close(ttySlave_);
    // Closes the descriptor held for each FUSE daemon before the first process is killed.
    for (auto &d : supervisor_->fuseDaemons) close(d.second.first);
    // Killing the first process, PID 1 of its namespace, ends every process inside; the loop then
    // reaps it.
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    close(control_);
}

bool Appliance::WriteInstalledSystem(const Config &config) {
    // Every step runs even after one fails; `ok` only collects the outcome, and config.files come
    // last so they can replace earlier files.
    bool ok = true;
    if (config.version) ok &= WriteFile("/etc.defaults/VERSION", *config.version);
    if (config.defaultsInfo) ok &= WriteFile("/etc.defaults/velminfo.conf", *config.defaultsInfo);
    if (config.info) ok &= WriteFile("/etc/velminfo.conf", *config.info);
    for (const std::string &name : config.enabledPackages) ok &= WriteFile("/var/packages/" + name + "/enabled", "");
    ok &= config.initrd ? MakeDirs("/initrd") : Remove("/initrd");
    for (const FileSpec &f : config.files) ok &= WriteFile(f.path, f.content, f.mode);
    return ok;
}

bool Appliance::WriteFile(const std::string &path, const std::string &content, mode_t mode) {
    return CallInside(pid_, true, [&](std::string &) {
               if (!MkdirP(Dirname(path), 0755)) return 1;
               int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
               if (fd < 0) return 1;
               // fchmod is needed because open's mode is masked by the umask and ignored for an
               // existing file.
               bool ok = WriteAll(fd, content.data(), content.size()) && fchmod(fd, mode) == 0;
               // Success needs the write, the fchmod and the close all to succeed.
               return close(fd) == 0 && ok ? 0 : 1;
           }).code == 0;
}

std::optional<std::string> Appliance::ReadFile(const std::string &path) {
    ChildOutcome o = CallInside(pid_, true, [&](std::string &data) {
        std::optional<std::string> read = ReadPath(path);
        if (!read) return 1;
        // The content travels back to the fixture in the outcome's data.
        data = std::move(*read);
        return 0;
    });
    if (o.code != 0) return std::nullopt;
    return o.data;
}

std::optional<struct stat> Appliance::Stat(const std::string &path, bool followLinks) {
    ChildOutcome o = CallInside(pid_, true, [&](std::string &data) {
        struct stat st;
        if ((followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return 1;
        data.assign(reinterpret_cast<const char *>(&st), sizeof st);
        return 0;
    });
    // The raw stat bytes are accepted only when their size is exactly one struct stat.
    if (o.code != 0 || o.data.size() != sizeof(struct stat)) return std::nullopt;
    struct stat st;
    std::memcpy(&st, o.data.data(), sizeof st);
    return st;
}

bool Appliance::MakeDirs(const std::string &path, mode_t mode) {
    return CallInside(pid_, true, [&](std::string &) { return MkdirP(path, mode) ? 0 : 1; }).code == 0;
}

bool Appliance::Remove(const std::string &path) {
    return CallInside(pid_, true, [&](std::string &) {
               struct stat st;
               // A missing path counts as removed; any other lstat error fails.
               if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : 1;
               // Depth first and without following links, so children go before their directory
               // and link targets stay untouched; errors of single removals are ignored.
               nftw(
                   path.c_str(),
                   [](const char *p, const struct stat *, int, FTW *) {
                       ::remove(p);
                       return 0;
                   },
                   16, FTW_DEPTH | FTW_PHYS);
               // Success is judged only by whether the path is gone afterwards.
               return lstat(path.c_str(), &st) == 0 ? 1 : 0;
           }).code == 0;
}

std::optional<std::vector<std::string>> Appliance::ListDir(const std::string &path) {
    ChildOutcome o = CallInside(pid_, true, [&](std::string &data) {
        DIR *d = opendir(path.c_str());
        if (!d) return 1;
        while (dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            // Each name is followed by a NUL, which the parser below splits on.
            data.append(e->d_name);
            data.push_back('\0');
        }
        closedir(d);
        return 0;
    });
    if (o.code != 0) return std::nullopt;
    std::vector<std::string> names;
    for (size_t pos = 0; pos < o.data.size();) {
        size_t end = o.data.find('\0', pos);
        names.push_back(o.data.substr(pos, end - pos));
        pos = end + 1;
    }
    // readdir order is arbitrary, so names are sorted for stable comparisons.
    std::sort(names.begin(), names.end());
    return names;
}

bool Appliance::Symlink(const std::string &target, const std::string &path) {
    return CallInside(pid_, true, [&](std::string &) {
               return MkdirP(Dirname(path), 0755) && symlink(target.c_str(), path.c_str()) == 0 ? 0 : 1;
           }).code == 0;
}

bool Appliance::CopyIn(const std::string &hostPath, const std::string &path, mode_t mode) {
    // The host file is opened before entering, and the child reads it through this descriptor
    // after joining the appliance.
    int src = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) return false;
    bool ok = CallInside(pid_, true, [&](std::string &) {
                  if (!MkdirP(Dirname(path), 0755)) return 1;
                  int dst = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
                  if (dst < 0) return 1;
                  char buf[1 << 16];
                  ssize_t n;
                  bool good = true;
                  while ((n = read(src, buf, sizeof buf)) > 0) good &= WriteAll(dst, buf, static_cast<size_t>(n));
                  good &= n == 0 && fchmod(dst, mode) == 0;
                  return close(dst) == 0 && good ? 0 : 1;
              }).code == 0;
    close(src);
    return ok;
}

RunResult Appliance::Run(const std::vector<std::string> &argv, const RunOptions &options) {
    return RunWatched(argv, options, nullptr);
}

RunResult Appliance::Run(const std::vector<std::string> &argv, const RunOptions &options, const WatchOptions &watch) {
    return RunWatched(argv, options, &watch);
}

RunResult Appliance::RunWatched(const std::vector<std::string> &argv, const RunOptions &options,
                                const WatchOptions *watch) {
    RunResult r;
    // An empty argv returns a default result with exitCode -1.
    if (argv.empty()) return r;
    Spawned s = Spawn(pid_, options.cwd, [&](int) {
        std::vector<char *> args;
        args.reserve(argv.size() + 1);
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // Fixed environment; TERM and a prompt are added only for runs on the caller's terminal.
        std::vector<std::string> vars{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C"};
        if (options.inheritStdio) {
            if (const char *term = getenv("TERM")) vars.push_back(std::string("TERM=") + term);
            vars.push_back("PS1=appliance# ");
        }
        std::vector<char *> env;
        env.reserve(vars.size() + 1);
        for (std::string &v : vars) env.push_back(v.data());
        env.push_back(nullptr);
        // argv[0] is used as a path without PATH search; on failure the message goes to stderr and
        // the worker exits 127.
        execve(args[0], args.data(), env.data());
        dprintf(2, "appliance: cannot run %s: %s\n", args[0], strerror(errno));
    }, options.inheritStdio, watch != nullptr || supervisor_->instantPauses);
    if (s.middle < 0) return r;
    // Program runs report nothing through the result pipe.
    close(s.result);
    // The trigger lives on this stack frame, so the supervisor's pointer to it is cleared right
    // after Collect.
    KillTrigger trigger;
    if (watch) {
        trigger.match = watch->killAt;
        trigger.occurrence = watch->killAtOccurrence;
        trigger.failInstead = watch->failInstead;
    }
    supervisor_->events = &r.events;
    supervisor_->kill = watch && !watch->killAt.empty() ? &trigger : nullptr;
    int status =
        Collect(s, options.input, options.timeoutSeconds, r.out, r.err, r.timedOut, *supervisor_, options.onTick);
    supervisor_->events = nullptr;
    supervisor_->kill = nullptr;
    // True when the kill point was reached, whether the program was killed or the call made to
    // fail.
    r.killedAtPoint = trigger.fired;
    // exitCode stays -1 and signal 0 for a timed-out run, since Collect then returns -1.
    if (status >= 0 && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (status >= 0 && WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

bool Appliance::InstallUpdater(const std::string &path) { return CopyIn(UpdaterBinary(), path, 0755); }

RunResult Appliance::RunUpdater(const std::vector<std::string> &args, const std::string &path,
                                const std::optional<std::string> &cwd) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    // For "/upd@te/updater" the working directory defaults to "/upd@te".
    options.cwd = cwd.value_or(Dirname(path));
    return Run(argv, options);
}

InsideResult Appliance::RunInside(const std::function<int()> &fn, int timeoutSeconds, std::vector<std::string> *events) {
    InsideResult r;
    Spawned s = Spawn(pid_, "/", [&](int resultFd) {
        closelog();  // a connection inherited from the test would reach the host's syslog
        int value = fn();
        // _exit skips stdio flushing, so buffered output is flushed first.
        fflush(nullptr);
        // The value goes through the result pipe; RunInside reads it only after the worker and
        // middle child have ended.
        WriteAll(resultFd, &value, sizeof value);
        _exit(0);
    }, false, events != nullptr || supervisor_->instantPauses);
    if (s.middle < 0) return r;
    bool timedOut = false;
    supervisor_->events = events;
    int status = Collect(s, "", timeoutSeconds, r.out, r.err, timedOut, *supervisor_);
    supervisor_->events = nullptr;
    int value;
    // Completed only when all four bytes arrived, which happens only if fn returned.
    if (!timedOut && read(s.result, &value, sizeof value) == sizeof value) {
        r.completed = true;
        r.result = value;
    }
    close(s.result);
    if (status >= 0 && WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

bool Appliance::Sync() {
    // Asks the first process to write out its records, with no descriptor attached, and waits for
    // the 'K' acknowledgement.
    if (!SendWithFd(control_, kCmdSync, -1)) return false;
    char ack = 0;
    return read(control_, &ack, 1) == 1 && ack == 'K';
}

std::string Appliance::StatePath(const char *name) const {
    // Reached through the host's view of the appliance's root; for PID 4321 the syslog is
    // "/proc/4321/root" + kState + "/syslog".
    return "/proc/" + std::to_string(pid_) + "/root" + kState + "/" + name;
}

std::vector<SyslogLine> Appliance::Syslog() {
    std::vector<SyslogLine> lines;
    // Synced first so that datagrams received so far are on disk.
    Sync();
    const std::string all = ReadPath(StatePath("syslog")).value_or("");
    for (size_t pos = 0; pos < all.size();) {
        size_t end = all.find('\0', pos);
        // A last record without a NUL runs to the end; a trailing NUL adds no empty line, since
        // the loop stops when pos reaches the size.
        if (end == std::string::npos) end = all.size();
        lines.push_back(ParseSyslog(all.substr(pos, end - pos)));
        pos = end + 1;
    }
    return lines;
}

bool Appliance::SyslogContains(const std::string &text) {
    for (const SyslogLine &l : Syslog())
        if (l.message.find(text) != std::string::npos) return true;
    return false;
}

std::string Appliance::InstallFlagWrites() {
    Sync();
    return ReadPath(StatePath("install_flag")).value_or("");
}

SyslogLine ParseSyslog(const std::string &raw) {
    SyslogLine line;
    line.raw = raw;
    size_t pos = 0;
    if (!raw.empty() && raw[0] == '<') {
        size_t close = raw.find('>');
        if (close != std::string::npos) {
            // For "<11>" the value 11 gives priority 11 & 7 = 3 and facility 11 >> 3 = 1.
            int pri = static_cast<int>(strtol(raw.substr(1, close - 1).c_str(), nullptr, 10));
            line.priority = pri & 7;
            line.facility = pri >> 3;
            pos = close + 1;
        }
    }
    // "Mmm dd hh:mm:ss " as written by the C library.
    if (raw.size() >= pos + 16 && raw[pos + 3] == ' ' && raw[pos + 9] == ':' && raw[pos + 15] == ' ') pos += 16;
    // Without ": " the tag stays empty and the rest is the message.
    size_t colon = raw.find(": ", pos);
    if (colon == std::string::npos) {
        line.message = raw.substr(pos);
    } else {
        line.tag = raw.substr(pos, colon - pos);
        line.message = raw.substr(colon + 2);
    }
    return line;
}

}  // namespace appliance
