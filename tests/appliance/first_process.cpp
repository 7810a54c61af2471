// The appliance's first process: PID 1 of fresh mount, IPC, PID and UTS
// namespaces. It builds the root (overlay of the host's / with a tmpfs upper
// layer), fresh /proc, /dev, /tmp, /run and /var/log, the kernel files, and
// the syslog socket; then it serves: it drains syslog and the install-flag
// FIFO into its records, holds descriptors for the fixture and reaps orphans.
// It ends when the fixture closes the control channel or dies.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace appliance::internal {
namespace {

// Maps an appliance path onto the staging root kRoot, where the new root is assembled.
std::string Root(const char *path) { return std::string(kRoot) + path; }

// Builds the message while errno still belongs to the call that failed, then sends "F" plus the
// text over the control channel. Returning false lets callers write return Fail(...).
bool Fail(int control, const std::string &what) {
    std::string msg = "F" + what + ": " + std::strerror(errno);
    (void)!write(control, msg.data(), msg.size());
    return false;
}

bool MountFs(int control, const char *src, const std::string &target, const char *type,
             unsigned long flags, const char *data) {
    // The mkdir result is ignored because the target may already exist in the overlay's lower
    // layer; only the mount result counts.
    mkdir(target.c_str(), 0755);
    if (mount(src, target.c_str(), type, flags, data) != 0) return Fail(control, "mount " + target);
    return true;
}

bool WriteText(const std::string &path, const std::string &text, mode_t mode) {
    // Truncates an existing file, and the mode applies only when the file is created.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, text.data(), text.size());
    close(fd);
    return ok;
}

bool MakeDev(int control) {
    const std::string dev = Root("/dev");
    // A fresh tmpfs, so the host's device nodes are not visible inside.
    if (!MountFs(control, "dev", dev, "tmpfs", MS_NOSUID, "mode=0755,size=65536k")) return false;
    struct Node {
        const char *name;
        unsigned maj, min;
        mode_t mode;
    };
    static const Node kNodes[] = {
        {"null", 1, 3, 0666}, {"zero", 1, 5, 0666},    {"full", 1, 7, 0666},
        {"random", 1, 8, 0666}, {"urandom", 1, 9, 0666}, {"tty", 5, 0, 0666},
        {"fuse", 10, 229, 0666},
    };
    for (const Node &n : kNodes) {
        std::string p = dev + "/" + n.name;
        if (mknod(p.c_str(), S_IFCHR | n.mode, makedev(n.maj, n.min)) != 0) return Fail(control, "mknod " + p);
        // mknod applies the umask to the mode, so chmod restores the full 0666.
        chmod(p.c_str(), n.mode);
    }
    // newinstance gives the appliance its own pseudo-terminal numbering; the ptmx symlink below
    // makes /dev/ptmx open this instance.
    if (!MountFs(control, "devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                 "newinstance,ptmxmode=0666,mode=0620"))
        return false;
    if (symlink("pts/ptmx", (dev + "/ptmx").c_str()) != 0) return Fail(control, "ptmx");
    if (!MountFs(control, "shm", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")) return false;
    const char *links[][2] = {{"/proc/self/fd", "fd"},
                              {"/proc/self/fd/0", "stdin"},
                              {"/proc/self/fd/1", "stdout"},
                              {"/proc/self/fd/2", "stderr"}};
    // Symlink failures are ignored; these links are conveniences, not requirements.
    for (auto &l : links) symlink(l[0], (dev + "/" + l[1]).c_str());
    return true;
}

bool MakeKernelFiles(int control, const FirstProcessSetup &setup, int *flagFd) {
    const std::string kernel = Root("/proc/sys/kernel");
    // The tmpfs over /proc/sys/kernel lets files be created where the kernel's own entries would
    // be. It needs proc mounted first, which Build does before calling this.
    if (mount("kernel", kernel.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1024k") != 0)
        return Fail(control, "mount " + kernel);
    const std::string flag = kernel + "/velm_install_flag";
    if (mkfifo(flag.c_str(), 0644) != 0) return Fail(control, "mkfifo " + flag);
    *flagFd = open(flag.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (*flagFd < 0) return Fail(control, "open " + flag);
    // The hardware version and revision files are written only when setup asks for them, and they
    // are read-only.
    if (setup.hwVersion && !WriteText(kernel + "/velm_hw_version", setup.hwVersionText, 0444))
        return Fail(control, "velm_hw_version");
    if (setup.hwRevision && !WriteText(kernel + "/velm_hw_revision", setup.hwRevisionText, 0444))
        return Fail(control, "velm_hw_revision");
    return true;
}

bool MakeSyslog(int control, int *logFd) {
    *logFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (*logFd < 0) return Fail(control, "socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = Root("/dev/log");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(*logFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return Fail(control, "bind /dev/log");
    // Mode 0666 lets any user inside send log datagrams.
    chmod(path.c_str(), 0666);
    int size = 1 << 20;
    // A 1 MiB receive buffer is requested so bursts of log lines are not dropped between polls; a
    // failure here is ignored.
    setsockopt(*logFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return true;
}

bool Build(int control, const FirstProcessSetup &setup, int *logFd, int *flagFd) {
    // Making / private first keeps every later mount inside this namespace instead of propagating
    // to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail(control, "make / private");
    if (mount("stage", kStage, "tmpfs", 0, "mode=0700") != 0) return Fail(control, "mount stage");
    for (const char *d : {"/tmp/upper", "/tmp/work", "/tmp/root", "/tmp/state", "/tmp/images"})
        if (mkdir(d, 0755) != 0) return Fail(control, d);
    // The host's / is the read-only lower layer and writes land in /tmp/upper on the stage tmpfs,
    // so the host's files are never changed.
    if (mount("overlay", kRoot, "overlay", 0, "lowerdir=/,upperdir=/tmp/upper,workdir=/tmp/work") != 0)
        return Fail(control, "mount overlay root");
    if (!MountFs(control, "proc", Root("/proc"), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr)) return false;
    if (!MakeDev(control)) return false;
    if (!MountFs(control, "tmp", Root("/tmp"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")) return false;
    if (!MountFs(control, "run", Root("/run"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")) return false;
    // /var is created in the overlay so that /var/log can be mounted on it.
    mkdir(Root("/var").c_str(), 0755);
    if (!MountFs(control, "log", Root("/var/log"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")) return false;
    if (!MakeKernelFiles(control, setup, flagFd)) return false;
    if (!MakeSyslog(control, logFd)) return false;
    // The hostname is set only in the new UTS namespace.
    if (sethostname(setup.hostname.data(), setup.hostname.size()) != 0) return Fail(control, "sethostname");
    return true;
}

// Moves every waiting syslog datagram into the record; each record ends with NUL.
void DrainSyslog(int logFd, int recordFd) {
    // The last byte of the buffer is reserved for the NUL added after each datagram.
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = recv(logFd, buf.data(), buf.size() - 1, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\0')) --n;
        buf[n] = '\0';
        // A negative recv result, including EAGAIN once the socket is empty, ends the loop.
        WriteAll(recordFd, buf.data(), static_cast<size_t>(n) + 1);
    }
}

void DrainFlag(int flagFd, int recordFd) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(flagFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // Bytes are copied unchanged with no separators, so the record is the exact sequence
        // written to the flag.
        WriteAll(recordFd, buf, static_cast<size_t>(n));
    }
}

[[noreturn]] void Serve(int control, int logFd, int flagFd, int sigFd) {
    // The records go to /tmp/state, made in Build outside the appliance's root, where the fixture
    // can read them.
    int syslogRecord = open("/tmp/state/syslog", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int flagRecord = open("/tmp/state/install_flag", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::vector<int> held;
    for (;;) {
        pollfd fds[] = {{control, POLLIN, 0}, {logFd, POLLIN, 0}, {flagFd, POLLIN, 0}, {sigFd, POLLIN, 0}};
        if (poll(fds, 4, -1) < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        if (fds[1].revents & POLLIN) DrainSyslog(logFd, syslogRecord);
        if (fds[2].revents & POLLIN) DrainFlag(flagFd, flagRecord);
        // SIGCHLD signals can merge into one, so all queued entries are read and then every exited
        // child is reaped with WNOHANG. The loop stops once none is left.
        if (fds[3].revents & POLLIN) {
            signalfd_siginfo info;
            while (read(sigFd, &info, sizeof info) > 0) {
            }
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char cmd = 0;
            int fd = -1;
            // A failed receive means the fixture closed the channel, and the first process then
            // ends.
            if (!ReceiveWithFd(control, &cmd, &fd)) _exit(0);
            if (cmd == kCmdHold && fd >= 0) {
                // Held descriptors stay open for this process's whole life and are never closed.
                held.push_back(fd);
            } else if (fd >= 0) {
                close(fd);
            }
            // Sync drains both sources before the acknowledgement, so once the fixture sees 'K'
            // both record files are complete.
            if (cmd == kCmdSync) {
                DrainSyslog(logFd, syslogRecord);
                DrainFlag(flagFd, flagRecord);
            }
            // Every command is acknowledged with 'K', whatever it was.
            char ack = 'K';
            if (write(control, &ack, 1) != 1) _exit(0);
        }
    }
}

}  // namespace

void FirstProcessMain(const FirstProcessSetup &setup, int control) {
    // The kill-on-parent-death setting makes this process end when the fixture dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, "appliance-init");
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // SIGCHLD must be blocked before the signalfd is made, so child exits arrive as readable
    // events instead of default signal handling.
    sigprocmask(SIG_BLOCK, &chld, nullptr);
    int sigFd = signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
    int logFd = -1, flagFd = -1;
    // A failure in Build has already sent its "F" message; the process then exits with 1.
    if (sigFd < 0 || !Build(control, setup, &logFd, &flagFd)) _exit(1);
    char ready = 'R';
    // 'R' tells the fixture that the root, devices and sockets are ready.
    if (write(control, &ready, 1) != 1) _exit(1);
    Serve(control, logFd, flagFd, sigFd);
}

}  // namespace appliance::internal
