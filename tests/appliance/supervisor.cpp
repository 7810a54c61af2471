// Seccomp user notification: the filter sends ioctl requests 0xC0044BDA and
// 0xC0904B01, mount(2) and umount2(2) to the fixture. Requests on
// "/dev/velmbios" are answered and recorded; a "vfat" mount is served by
// running fusefat on the source device at the target inside the caller's
// namespaces (there is no FAT driver in this kernel); unmounting such a mount
// waits for its fusefat to finish writing. chmod(2), fchmod(2) and fchmodat(2)
// of a file on such a mount succeed without changing anything, as the kernel's
// FAT driver does for modes it cannot hold (fusefat itself has no chmod). A
// truncating open(2), openat(2) or creat(2) of an existing file on such a mount
// gets a new, empty file instead (fusefat's truncation keeps the old size and
// frees the clusters). In a watched run, exec calls, pauses, flushes (fsync,
// fdatasync, syncfs, sync), opens for writing and removals of files are recorded as
// events, named by the path the call reaches whoever makes it (the program or a
// command it runs), and the run can be killed at a chosen one; so is every status
// record, read from "/tmp/update.progress" when its writer unlocks it (flock
// LOCK_UN), before the writer can go on. Everything else continues as usual.
#include "supervisor.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "appliance.h"
#include "internal.h"

namespace appliance::internal {
namespace {

constexpr uint32_t kBiosQuery = 0xC0044BDA;
constexpr uint32_t kBiosEvent = 0xC0904B01;
constexpr size_t kEventSize = 144;
constexpr long kFuseMagic = 0x65735546;
/// Open flags of a call that may change the file: watched runs record such opens.
constexpr uint32_t kWriteFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;
#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452  // NOLINT(bugprone-reserved-identifier): the kernel's name, for older headers
#endif

/// Reads a NUL-terminated string from the caller's memory; empty for a null pointer.
std::string ReadString(int mem, uint64_t addr) {
    std::string s;
    if (!addr) return s;
    char buf[256];
    while (s.size() < 4096) {
        ssize_t n = pread(mem, buf, sizeof buf, static_cast<off_t>(addr + s.size()));
        if (n <= 0) break;
        size_t len = strnlen(buf, static_cast<size_t>(n));
        s.append(buf, len);
        if (len < static_cast<size_t>(n)) break;
    }
    return s;
}

/// Runs `body` in a child that joined the mount and PID namespaces, root and cwd of `pid`.
/// The child's exit code is the result; -1 when it could not start.
template <typename Body>
int InCallerContext(pid_t pid, Body body) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        std::string base = "/proc/" + std::to_string(pid);
        int mnt = open((base + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        int pidns = open((base + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
        int root = open((base + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int cwd = open((base + "/cwd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (mnt < 0 || pidns < 0 || root < 0 || cwd < 0) _exit(200);
        if (setns(pidns, CLONE_NEWPID) != 0 || setns(mnt, CLONE_NEWNS) != 0) _exit(201);
        if (fchdir(root) != 0 || chroot(".") != 0 || fchdir(cwd) != 0) _exit(202);
        // Fork once more so that the body, and whatever it leaves running, lives in the
        // appliance's PID namespace and is reaped by its first process.
        pid_t inner = fork();
        if (inner == 0) _exit(body());
        int status = 0;
        while (inner > 0 && waitpid(inner, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(inner > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 203);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Respond(int notifyFd, uint64_t id, int64_t val, int error, bool cont) {
    seccomp_notif_resp resp{};
    resp.id = id;
    resp.val = val;
    resp.error = error ? -error : 0;
    resp.flags = cont ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
    ioctl(notifyFd, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

bool IsBiosDevice(pid_t pid, uint64_t fd, const SupervisorState &state) {
    if (!state.biosIno) return false;
    struct stat st;
    std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    return stat(path.c_str(), &st) == 0 && st.st_ino == state.biosIno && st.st_dev == state.biosDev;
}

void HandleIoctl(int notifyFd, const seccomp_notif &n, SupervisorState &state) {
    const uint32_t request = static_cast<uint32_t>(n.data.args[1]);
    if (!IsBiosDevice(n.pid, n.data.args[0], state)) return Respond(notifyFd, n.id, 0, 0, true);
    BiosRequest record;
    record.request = request;
    if (request == kBiosEvent) {
        int mem = open(("/proc/" + std::to_string(n.pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        char msg[kEventSize];
        ssize_t got = mem >= 0 ? pread(mem, msg, sizeof msg, static_cast<off_t>(n.data.args[2])) : -1;
        if (mem >= 0) close(mem);
        if (got == static_cast<ssize_t>(sizeof msg)) record.message.assign(msg, sizeof msg);
        if (got != static_cast<ssize_t>(sizeof msg)) {
            if (state.requests) state.requests->push_back(record);
            return Respond(notifyFd, n.id, -1, EFAULT, false);
        }
    }
    if (state.requests) state.requests->push_back(record);
    if (state.biosErrno) return Respond(notifyFd, n.id, -1, state.biosErrno, false);
    const int answer = request == kBiosQuery ? state.biosQueryAnswer : state.biosEventAnswer;
    if (answer < 0) return Respond(notifyFd, n.id, -1, -answer, false);
    Respond(notifyFd, n.id, answer, 0, false);
}

/// True while a fusefat serves `source`; daemons that have ended are forgotten.
bool DeviceServed(const std::string &source, SupervisorState &state) {
    bool served = false;
    for (auto it = state.fuseDaemons.begin(); it != state.fuseDaemons.end();) {
        pollfd p{it->second.first, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {  // the daemon has ended: its mount is gone
            close(it->second.first);
            it = state.fuseDaemons.erase(it);
            continue;
        }
        served |= it->second.second == source;
        ++it;
    }
    return served;
}

/// Starts fusefat for a "vfat" mount; 0 or an errno value. A device that is already
/// mounted is busy, as with a kernel file system (two daemons on one image would
/// also corrupt it).
int ServeFatMount(const seccomp_notif &n, const std::string &source, const std::string &target,
                  SupervisorState &state) {
    if (DeviceServed(source, state)) return EBUSY;
    int report[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, report) != 0) return EIO;
    const bool readOnly = n.data.args[3] & MS_RDONLY;
    int rc = InCallerContext(n.pid, [&]() -> int {
        struct stat before;
        char resolved[4096];
        if (stat(target.c_str(), &before) != 0 || !realpath(target.c_str(), resolved)) return ENOENT;
        struct stat dev;
        if (stat(source.c_str(), &dev) != 0) return ENOENT;
        if (!S_ISBLK(dev.st_mode)) return ENOTBLK;
        pid_t daemon = fork();
        if (daemon == 0) {
            setsid();
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // The mount table names the device, as it does for a kernel mount.
            std::string options = std::string(readOnly ? "ro" : "rw+") + ",fsname=" + source;
            execl("/usr/bin/fusefat", "fusefat", "-f", "-s", "-o", options.c_str(), source.c_str(), target.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        if (daemon < 0) return EIO;
        // A pidfd names the daemon across PID namespaces; the unmount waits on it.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, daemon, 0));
        SendWithFd(report[1], 'P', pidfd);
        WriteAll(report[1], resolved, strlen(resolved));
        for (int i = 0; i < 1000; ++i) {  // up to 5 s for the mount to appear
            struct stat now;
            if (stat(target.c_str(), &now) == 0 && now.st_dev != before.st_dev) return 0;
            if (waitpid(daemon, nullptr, WNOHANG) == daemon) return EINVAL;
            usleep(5000);
        }
        kill(daemon, SIGKILL);
        return ETIMEDOUT;
    });
    close(report[1]);
    char cmd = 0;
    int pidfd = -1;
    char resolved[4096] = {};
    bool reported = ReceiveWithFd(report[0], &cmd, &pidfd) && read(report[0], resolved, sizeof resolved - 1) > 0;
    close(report[0]);
    if (rc != 0 || !reported) {
        if (pidfd >= 0) close(pidfd);
        return rc == 0 ? EIO : rc < 0 ? EIO : rc;
    }
    if (pidfd >= 0) {
        auto old = state.fuseDaemons.find(resolved);
        if (old != state.fuseDaemons.end()) close(old->second.first);
        state.fuseDaemons[resolved] = {pidfd, source};
    }
    if (state.mounts) state.mounts->push_back("vfat " + source + " " + target);
    return 0;
}

void HandleMount(int notifyFd, const seccomp_notif &n, SupervisorState &state) {
    int mem = open(("/proc/" + std::to_string(n.pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return Respond(notifyFd, n.id, 0, 0, true);
    std::string source = ReadString(mem, n.data.args[0]);
    std::string target = ReadString(mem, n.data.args[1]);
    std::string type = ReadString(mem, n.data.args[2]);
    close(mem);
    if (ioctl(notifyFd, SECCOMP_IOCTL_NOTIF_ID_VALID, &n.id) != 0) return;
    if (type != "vfat" || (n.data.args[3] & (MS_REMOUNT | MS_BIND | MS_MOVE)))
        return Respond(notifyFd, n.id, 0, 0, true);
    int error = ServeFatMount(n, source, target, state);
    Respond(notifyFd, n.id, error ? -1 : 0, error, false);
}

void HandleUmount(int notifyFd, const seccomp_notif &n, SupervisorState &state) {
    if (state.fuseDaemons.empty()) return Respond(notifyFd, n.id, 0, 0, true);
    int mem = open(("/proc/" + std::to_string(n.pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    std::string target = mem >= 0 ? ReadString(mem, n.data.args[0]) : "";
    if (mem >= 0) close(mem);
    int report[2];
    if (target.empty() || pipe2(report, O_CLOEXEC) != 0) return Respond(notifyFd, n.id, 0, 0, true);
    const int flags = static_cast<int>(n.data.args[1]);
    int rc = InCallerContext(n.pid, [&]() -> int {
        char resolved[4096];
        if (realpath(target.c_str(), resolved)) WriteAll(report[1], resolved, strlen(resolved));
        return umount2(target.c_str(), flags) == 0 ? 0 : errno;
    });
    close(report[1]);
    std::string resolved = ReadAll(report[0]);
    close(report[0]);
    auto daemon = state.fuseDaemons.find(resolved);
    if (rc == 0 && daemon != state.fuseDaemons.end()) {
        pollfd p{daemon->second.first, POLLIN, 0};
        poll(&p, 1, 5000);  // fusefat ends once the kernel has let go of the mount
        close(daemon->second.first);
        state.fuseDaemons.erase(daemon);
    }
    Respond(notifyFd, n.id, rc == 0 ? 0 : -1, rc < 0 ? EIO : rc, false);
}

/// True when `path` (seen from the supervisor, e.g. below "/proc/PID/root") lies on a FUSE mount.
bool OnFuseMount(const std::string &path) {
    struct statfs fs;
    return statfs(path.c_str(), &fs) == 0 && fs.f_type == kFuseMagic;
}

/// The string at `addr` in the memory of `pid`; empty when it cannot be read.
std::string CallerString(pid_t pid, uint64_t addr) {
    int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    std::string text = mem >= 0 ? ReadString(mem, addr) : "";
    if (mem >= 0) close(mem);
    return text;
}

/// The link below "/proc/PID" that a name relative to `dirfd` starts from: "cwd" or "fd/N".
std::string DirectoryLink(int dirfd) { return dirfd == AT_FDCWD ? "cwd" : "fd/" + std::to_string(dirfd); }

/// The path, as the supervisor reaches it, that `name` names relative to `dirfd` in the caller.
std::string SupervisorPath(pid_t pid, int dirfd, const std::string &name) {
    if (name.empty()) return name;
    const std::string proc = "/proc/" + std::to_string(pid);
    if (name[0] == '/') return proc + "/root" + name;
    return proc + "/" + DirectoryLink(dirfd) + "/" + name;
}

/// The path, as the supervisor reaches it, that `name` (read from the caller's memory) names
/// relative to `dirfd` in the caller; empty when it cannot be read.
std::string CallerPath(pid_t pid, int dirfd, uint64_t nameAddr) {
    return SupervisorPath(pid, dirfd, CallerString(pid, nameAddr));
}

/// chmod, fchmod, fchmodat, fchmodat2: a file on a served FAT mount keeps its mode and the call succeeds.
void HandleChmod(int notifyFd, const seccomp_notif &n) {
    std::string path;
    if (n.data.nr == __NR_fchmod)
        path = "/proc/" + std::to_string(n.pid) + "/fd/" + std::to_string(static_cast<int>(n.data.args[0]));
    else if (n.data.nr == __NR_chmod)
        path = CallerPath(n.pid, AT_FDCWD, n.data.args[0]);
    else
        path = CallerPath(n.pid, static_cast<int>(n.data.args[0]), n.data.args[1]);
    if (ioctl(notifyFd, SECCOMP_IOCTL_NOTIF_ID_VALID, &n.id) != 0) return;
    if (path.empty() || !OnFuseMount(path)) return Respond(notifyFd, n.id, 0, 0, true);
    Respond(notifyFd, n.id, 0, 0, false);
}

/// The arguments of an open(2), openat(2) or creat(2) call.
struct OpenCall {
    int dirfd = AT_FDCWD;
    std::string name;
    int flags = 0;
    mode_t mode = 0;
};

OpenCall ReadOpenCall(const seccomp_notif &n) {
    OpenCall call;
    if (n.data.nr == __NR_openat) {
        call.dirfd = static_cast<int>(n.data.args[0]);
        call.name = CallerString(n.pid, n.data.args[1]);
        call.flags = static_cast<int>(n.data.args[2]);
        call.mode = static_cast<mode_t>(n.data.args[3]);
    } else if (n.data.nr == __NR_open) {
        call.name = CallerString(n.pid, n.data.args[0]);
        call.flags = static_cast<int>(n.data.args[1]);
        call.mode = static_cast<mode_t>(n.data.args[2]);
    } else {
        call.name = CallerString(n.pid, n.data.args[0]);
        call.flags = O_CREAT | O_WRONLY | O_TRUNC;
        call.mode = static_cast<mode_t>(n.data.args[1]);
    }
    return call;
}

/// A truncating open: an existing file on a served FAT mount is removed and created anew by
/// the supervisor, and the caller gets that descriptor. Any other open goes on as usual.
void HandleTruncatingOpen(int notifyFd, const seccomp_notif &n, const OpenCall &call) {
    const std::string path = SupervisorPath(n.pid, call.dirfd, call.name);
    const int flags = call.flags;
    const mode_t mode = call.mode;
    struct stat st;
    if (path.empty() || !(flags & O_TRUNC) || (flags & O_EXCL) || !OnFuseMount(path) || stat(path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || unlink(path.c_str()) != 0)
        return Respond(notifyFd, n.id, 0, 0, true);
    int fd = open(path.c_str(), (flags | O_CREAT) & ~O_CLOEXEC, (flags & O_CREAT) ? mode : (st.st_mode & 07777));
    if (fd < 0) return Respond(notifyFd, n.id, -1, errno, false);
    seccomp_notif_addfd add{};
    add.id = n.id;
    add.flags = SECCOMP_ADDFD_FLAG_SEND;
    add.srcfd = static_cast<uint32_t>(fd);
    add.newfd_flags = (flags & O_CLOEXEC) ? O_CLOEXEC : 0;
    if (ioctl(notifyFd, SECCOMP_IOCTL_NOTIF_ADDFD, &add) < 0) Respond(notifyFd, n.id, -1, EIO, false);
    close(fd);
}

/// The argument vector at `addr` in the caller's memory, joined by blanks (at most 64 words).
std::string ReadArgv(int mem, uint64_t addr) {
    std::string joined;
    for (int i = 0; addr && i < 64; ++i) {
        uint64_t word = 0;
        if (pread(mem, &word, sizeof word, static_cast<off_t>(addr + i * sizeof word)) != sizeof word || !word) break;
        joined += (i ? " " : "") + ReadString(mem, word);
    }
    return joined;
}

/// What the link `name` below "/proc/PID" ("fd/N", "cwd") names, as the caller sees it: the
/// link reads with the caller's root (where the fixture sees it) in front.
std::string LinkPath(pid_t pid, const std::string &name) {
    const std::string proc = "/proc/" + std::to_string(pid);
    char link[4096];
    ssize_t n = readlink((proc + "/" + name).c_str(), link, sizeof link);
    if (n < 0) return "?";
    std::string path(link, static_cast<size_t>(n));
    ssize_t r = readlink((proc + "/root").c_str(), link, sizeof link);
    std::string root = r > 0 ? std::string(link, static_cast<size_t>(r)) : "/";
    if (root == "/" || path.compare(0, root.size(), root) != 0) return path;
    if (path.size() == root.size()) return "/";
    return path[root.size()] == '/' ? path.substr(root.size()) : path;
}

/// What the descriptor `fd` of `pid` names, as the caller sees it.
std::string DescriptorPath(pid_t pid, uint64_t fd) { return LinkPath(pid, "fd/" + std::to_string(static_cast<int>(fd))); }

/// The file that `name` relative to `dirfd` names in the caller, as the caller sees it, with
/// no repeated slashes: "cp -f a /dir/" (openat of "a" in a descriptor of "/dir" or of
/// "/dir//a") and a program's own open("/dir/a") name "/dir/a" alike.
std::string NamedPath(pid_t pid, int dirfd, const std::string &name) {
    std::string joined = !name.empty() && name[0] == '/' ? name : LinkPath(pid, DirectoryLink(dirfd)) + "/" + name;
    std::string path;
    for (char c : joined)
        if (c != '/' || path.empty() || path.back() != '/') path += c;
    return path;
}

/// The status record the descriptor `fd` of `pid` holds when it is the status file: the
/// file's first bytes. Empty for any other file.
std::string StatusRecord(pid_t pid, uint64_t fd) {
    if (DescriptorPath(pid, fd) != "/tmp/update.progress") return "";
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(static_cast<int>(fd));
    int file = open(link.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) return "";
    char bytes[64];
    ssize_t n = pread(file, bytes, sizeof bytes, 0);
    close(file);
    return n > 0 ? std::string(bytes, static_cast<size_t>(n)) : "";
}

/// Records `event` of a watched run; at the trigger the run is killed (SIGKILL to the caller's
/// process group, so the call never takes place) or the call fails. True when the call was answered.
bool RecordEvent(int notifyFd, const seccomp_notif &n, SupervisorState &state, const std::string &event) {
    if (event.empty()) return false;
    if (state.events) state.events->push_back(event);
    KillTrigger *trigger = state.kill;
    if (!trigger || trigger->fired || fnmatch(trigger->match.c_str(), event.c_str(), 0) != 0 ||
        ++trigger->seen != trigger->occurrence)
        return false;
    trigger->fired = true;
    if (trigger->failInstead) {
        Respond(notifyFd, n.id, -1, EIO, false);
        return true;
    }
    pid_t group = getpgid(n.pid);
    // Never the fixture's own group: a run on the caller's terminal shares it.
    if (group > 0 && group != getpgrp()) kill(-group, SIGKILL);
    kill(n.pid, SIGKILL);
    Respond(notifyFd, n.id, -1, EPERM, false);
    return true;
}

/// open, openat and creat: in a watched run an open that may write is the event "open-write PATH";
/// then a truncating open of a file on a served FAT mount is served (HandleTruncatingOpen).
void HandleOpen(int notifyFd, const seccomp_notif &n, SupervisorState &state) {
    const OpenCall call = ReadOpenCall(n);
    if (ioctl(notifyFd, SECCOMP_IOCTL_NOTIF_ID_VALID, &n.id) != 0) return;
    const bool watched = state.events || state.kill;
    if (watched && (call.flags & kWriteFlags) && !call.name.empty() &&
        RecordEvent(notifyFd, n, state, "open-write " + NamedPath(n.pid, call.dirfd, call.name)))
        return;
    HandleTruncatingOpen(notifyFd, n, call);
}

/// exec, pause, flush, removal and status-unlock calls of a watched run: recorded as events (RecordEvent).
void HandleWatched(int notifyFd, const seccomp_notif &n, SupervisorState &state) {
    int mem = open(("/proc/" + std::to_string(n.pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    std::string event;
    bool pause = false;  // a pause of a second or more
    if (n.data.nr == __NR_fsync || n.data.nr == __NR_fdatasync) {
        event = "fsync " + DescriptorPath(n.pid, n.data.args[0]);
    } else if (n.data.nr == __NR_syncfs) {
        event = "syncfs " + DescriptorPath(n.pid, n.data.args[0]);
    } else if (n.data.nr == __NR_sync) {
        event = "sync";
    } else if (n.data.nr == __NR_unlink || n.data.nr == __NR_unlinkat) {
        const bool at = n.data.nr == __NR_unlinkat;
        const std::string name = mem >= 0 ? ReadString(mem, n.data.args[at ? 1 : 0]) : "";
        const bool directory = at && (n.data.args[2] & AT_REMOVEDIR);
        if (!name.empty())
            event = (directory ? "rmdir " : "unlink ") +
                    NamedPath(n.pid, at ? static_cast<int>(n.data.args[0]) : AT_FDCWD, name);
    } else if (n.data.nr == __NR_flock) {
        std::string record = (n.data.args[1] & LOCK_UN) ? StatusRecord(n.pid, n.data.args[0]) : "";
        if (!record.empty()) event = "status " + record;
    } else if (mem >= 0 && (n.data.nr == __NR_execve || n.data.nr == __NR_execveat)) {
        event = "exec " + ReadArgv(mem, n.data.args[n.data.nr == __NR_execve ? 1 : 2]);
    } else if (mem >= 0) {
        timespec length{};
        uint64_t at = n.data.args[n.data.nr == __NR_nanosleep ? 0 : 2];
        if (pread(mem, &length, sizeof length, static_cast<off_t>(at)) == sizeof length) {
            event = "sleep " + std::to_string(length.tv_sec);
            pause = length.tv_sec >= 1;
        }
    }
    if (mem >= 0) close(mem);
    if (ioctl(notifyFd, SECCOMP_IOCTL_NOTIF_ID_VALID, &n.id) != 0) return;
    if (RecordEvent(notifyFd, n, state, event)) return;
    // The pause answered as over: the call returns 0 without sleeping.
    if (pause && state.instantPauses) return Respond(notifyFd, n.id, 0, 0, false);
    Respond(notifyFd, n.id, 0, 0, true);
}

/// Loads `program` (whose syscall number is loaded at index 4 and whose notifying return is
/// at `retNotify`); with `watchRuns` exec calls, pauses, flushes, creat, removals and unlocks
/// jump to that return first, with `watchStatus` only the unlocks (for the status records).
/// The program itself sends the opens that may write when watching runs.
int LoadFilter(std::vector<sock_filter> program, bool watchRuns, bool watchStatus, uint32_t retNotify) {
    std::vector<uint32_t> watched;
    if (watchRuns)
        watched = {__NR_execve, __NR_execveat, __NR_clock_nanosleep, __NR_nanosleep, __NR_fsync, __NR_fdatasync,
                   __NR_syncfs, __NR_sync, __NR_creat, __NR_unlink, __NR_unlinkat};
    if (watchRuns || watchStatus) watched.push_back(__NR_flock);
    {
        // Checked right after the syscall number is loaded; the jumps behind them keep their offsets.
        const auto count = static_cast<uint32_t>(watched.size());
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t at = 4 + i;
            program.insert(program.begin() + at, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, watched[i],
                                                           static_cast<uint8_t>(retNotify + count - at - 1), 0));
        }
    }
    sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
}

/// The filter of a kernel with its own FAT driver: only the BIOS device's two requests
/// (and, watched, the watched calls and the opens that may write) go to the supervisor.
int InstallBiosFilter(bool watchRuns, bool watchStatus) {
    constexpr uint8_t kRetNotify = 14, kRetAllow = 15;  // indices of the two returns
    const uint32_t openFlags = watchRuns ? kWriteFlags : 0;  // no flag: every open goes on
    sock_filter code[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        /* 2 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        /* 3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 7 - 5, 0),
        /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 9 - 6, 0),
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 11 - 7, kRetAllow - 7),
        /* 7 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        /* 8 */ BPF_STMT(BPF_JMP | BPF_JA, 10 - 9),
        /* 9 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        /* 10 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, openFlags, kRetNotify - 11, kRetAllow - 11),
        /* 11 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        /* 12 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kBiosQuery, kRetNotify - 13, 0),
        /* 13 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kBiosEvent, kRetNotify - 14, kRetAllow - 14),
        /* 14 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        /* 15 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return LoadFilter(std::vector<sock_filter>(code, code + sizeof code / sizeof code[0]), watchRuns, watchStatus,
                      kRetNotify);
}

}  // namespace

int InstallDeviceFilter(bool watchRuns, bool serveFat, bool watchStatus) {
    if (!serveFat) return InstallBiosFilter(watchRuns, watchStatus);
    constexpr uint32_t kRetNotify = 21, kRetAllow = 22;  // indices of the two returns
    // Truncating opens (for the FAT mounts); watched, every open that may write.
    const uint32_t openFlags = watchRuns ? kWriteFlags : O_TRUNC;
    sock_filter code[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        /* 2 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        /* 3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_chmod, kRetNotify - 5, 0),
        /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmod, kRetNotify - 6, 0),
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmodat, kRetNotify - 7, 0),
        /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmodat2, kRetNotify - 8, 0),
        /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_creat, kRetNotify - 9, 0),
        /* 9 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mount, kRetNotify - 10, 0),
        /* 10 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_umount2, kRetNotify - 11, 0),
        /* 11 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 14 - 12, 0),
        /* 12 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 16 - 13, 0),
        /* 13 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 18 - 14, kRetAllow - 14),
        /* 14 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        /* 15 */ BPF_STMT(BPF_JMP | BPF_JA, 17 - 16),
        /* 16 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        /* 17 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, openFlags, kRetNotify - 18, kRetAllow - 18),
        /* 18 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        /* 19 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kBiosQuery, kRetNotify - 20, 0),
        /* 20 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kBiosEvent, kRetNotify - 21, kRetAllow - 21),
        /* 21 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        /* 22 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return LoadFilter(std::vector<sock_filter>(code, code + sizeof code / sizeof code[0]), watchRuns, false, kRetNotify);
}

bool HandleNotification(int notifyFd, SupervisorState &state) {
    static seccomp_notif_sizes sizes{};
    if (!sizes.seccomp_notif) syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes);
    std::vector<char> buf(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)), 0);
    auto *n = reinterpret_cast<seccomp_notif *>(buf.data());
    if (ioctl(notifyFd, SECCOMP_IOCTL_NOTIF_RECV, n) != 0) return errno == EINTR || errno == ENOENT;
    switch (n->data.nr) {
        case __NR_ioctl:
            HandleIoctl(notifyFd, *n, state);
            break;
        case __NR_mount:
            HandleMount(notifyFd, *n, state);
            break;
        case __NR_umount2:
            HandleUmount(notifyFd, *n, state);
            break;
        case __NR_chmod:
        case __NR_fchmod:
        case __NR_fchmodat:
        case __NR_fchmodat2:
            HandleChmod(notifyFd, *n);
            break;
        case __NR_open:
        case __NR_openat:
        case __NR_creat:
            HandleOpen(notifyFd, *n, state);
            break;
        case __NR_execve:
        case __NR_execveat:
        case __NR_clock_nanosleep:
        case __NR_nanosleep:
        case __NR_fsync:
        case __NR_fdatasync:
        case __NR_syncfs:
        case __NR_sync:
        case __NR_unlink:
        case __NR_unlinkat:
        case __NR_flock:
            HandleWatched(notifyFd, *n, state);
            break;
        default:
            Respond(notifyFd, n->id, 0, 0, true);
    }
    return true;
}

}  // namespace appliance::internal
