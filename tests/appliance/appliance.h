// The simulated appliance: a private set of namespaces with its own root,
// devices, kernel files and syslog, in which the real `updater` (or any
// program, or a C++ callable) runs as root without reaching the host.
//
// Typical use in a test:
//   appliance::Config cfg;                       // installed system defaults
//   auto app = appliance::Appliance::Create(cfg); // nullptr on failure, see CreateError()
//   app->WriteFile("/volume1/upd@te/VERSION", text);
//   appliance::RunResult r = app->RunUpdater({"-h"});
//   app->Syslog();  app->ReadFile("/tmp/update.progress");
// Destroying the object (or the test process dying) kills the appliance's
// first process, which tears down every mount, loop device and semaphore.
//
// Programs started by Run() and callables of RunInside() (and their children)
// carry a seccomp filter whose notifications the fixture answers while the
// call lasts: requests 0xC0044BDA and 0xC0904B01 on "/dev/velmbios" and
// mount(2) of type "vfat" (served by fusefat; chmod of a file on it succeeds
// and changes nothing, as with the kernel's FAT driver, and a truncating open
// of a file on it gets a new empty file). A background child that outlives the
// call gets ENOSYS for these calls (and chmod and truncating opens) afterwards.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace appliance {
namespace internal {
struct SupervisorState;
}

/// A file to place in the appliance: absolute path inside, content, mode.
struct FileSpec {
    std::string path;
    std::string content;
    mode_t mode = 0644;
};

/// A data volume: a loop device with an ext4 file system (1 KiB blocks, no reserved blocks).
struct VolumeSpec {
    std::string path = "/volume1";         ///< mount point, e.g. "/volume2", "/volumeUSB1/usbshare1-1"
    uint64_t sizeKiB = uint64_t{64} * 1024; ///< size of the file system
    std::optional<uint64_t> freeKiB;       ///< make the available space exactly this (filler in lost+found)
    bool readOnly = false;                 ///< mounted read-only (after files and filler are in place)
    std::vector<FileSpec> files;           ///< files placed on the volume (paths relative to its root)
};

/// A boot or factory partition, or a partition holding an installed system.
struct PartitionSpec {
    uint64_t sizeKiB = uint64_t{16} * 1024; ///< size of the file system
    std::vector<FileSpec> files;           ///< files on it (paths relative to its root)
};

/// One MBR entry of the simulated system disk "/dev/sda".
struct DiskPartition {
    uint64_t start = 0;                    ///< first sector (512 bytes)
    uint64_t sectors = 0;                  ///< size in sectors
    uint8_t id = 0x83;                     ///< partition id (0x83 Linux, 0xfd Linux raid autodetect, 0x82 swap)
};

/// The system disk: a real MBR with up to three partitions, each reachable as "/dev/sdaN".
struct DiskSpec {
    uint64_t sectors = 0;                  ///< whole disk size; 0: end of the last partition
    std::vector<DiskPartition> partitions; ///< partitions 1, 2, 3 in order
    /// When set, partition 1 holds an ext4 file system with these files (an installed system).
    std::optional<std::vector<FileSpec>> systemFiles;
};

/// What the appliance looks like when it starts.
struct Config {
    /// Host name inside the appliance.
    std::string hostname = "velmstation";
    /// "/initrd" exists (installed system) or not (network install).
    bool initrd = true;
    /// Content of "/etc.defaults/VERSION"; not written when nullopt.
    std::optional<std::string> version = DefaultVersion();
    /// Content of "/etc.defaults/velminfo.conf"; not written when nullopt.
    std::optional<std::string> defaultsInfo = DefaultInfo();
    /// Content of "/etc/velminfo.conf"; not written when nullopt.
    std::optional<std::string> info = DefaultInfo();
    /// Add-on packages with "/var/packages/NAME/enabled".
    std::vector<std::string> enabledPackages;
    /// Content of "/proc/sys/kernel/velm_hw_version"; the file is missing when nullopt.
    std::optional<std::string> hwVersion = std::string("VS100\n");
    /// Content of "/proc/sys/kernel/velm_hw_revision"; the file is missing when nullopt.
    std::optional<std::string> hwRevision;
    /// Further files, written after the installed system.
    std::vector<FileSpec> files;
    /// Data volumes. Without a volume at "/volume1" that path is a plain directory.
    std::vector<VolumeSpec> volumes;
    /// "/dev/velmboot2" (ext2) with these files; absent when nullopt.
    std::optional<PartitionSpec> bootPartition;
    /// "/dev/velmboot1" (vfat, served through FUSE when mounted) with these files; absent when nullopt.
    std::optional<PartitionSpec> factoryPartition;
    /// "/dev/sda" and "/dev/sda1".."3"; absent when nullopt.
    std::optional<DiskSpec> disk;
    /// "/dev/md0" of this size in KiB; absent when nullopt.
    std::optional<uint64_t> md0KiB;
    /// When set, "/dev/md0" holds an ext4 file system with these files.
    std::optional<std::vector<FileSpec>> md0Files;
    /// "/dev/velmbios" exists; its requests are answered by the fixture.
    bool biosDevice = true;
    /// Result of request 0xC0044BDA (the BIOS device query); a negative value -E makes it fail with errno E.
    int biosQueryAnswer = 2;
    /// Result of request 0xC0904B01 (hardware event); a negative value -E makes it fail with errno E.
    int biosEventAnswer = 0;
    /// "/dev/ttyS1" exists as a pseudo-terminal whose other end the fixture reads.
    bool serialPort = true;
    /// Stand-ins "/usr/bin/cksum" and "/sbin/sfdisk" are installed.
    bool standIns = true;
    /// Pauses of a second or more (sleep) of programs and callables run inside return at
    /// once, as if the time had passed; a watched run still records them ("sleep N") and can
    /// be killed at them. For tests whose runs pause often (e.g. before every verification of
    /// the boot partition) and that do not race another process during the pause.
    bool instantPauses = false;

    /// A valid "/etc.defaults/VERSION" of an installed release (6.1, build 4200).
    static std::string DefaultVersion();
    /// A valid "velminfo.conf" with the keys "unique" and "os_name".
    static std::string DefaultInfo();
};

/// One request on "/dev/velmbios" as the fixture answered it.
struct BiosRequest {
    uint32_t request = 0;     ///< 0xC0044BDA or 0xC0904B01
    std::string message;      ///< the 144-byte message of 0xC0904B01 (empty for 0xC0044BDA)
    /// Event code of a hardware event message (offset 0).
    int64_t EventCode() const { return Field(0); }
    /// Text length of a hardware event message (offset 8).
    int64_t EventLength() const { return Field(8); }
    /// Text of a hardware event message (offset 16, up to the first NUL).
    std::string EventText() const { return message.size() >= 144 ? std::string(message.c_str() + 16) : ""; }

private:
    int64_t Field(size_t off) const {
        int64_t v = 0;
        if (message.size() >= off + 8)
            for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(message[off + i]);
        return v;
    }
};

/// Outcome of a program run inside the appliance.
struct RunResult {
    int exitCode = -1;        ///< exit status 0..255, or -1 when killed by a signal or not run
    int signal = 0;           ///< terminating signal, 0 when the program exited
    bool timedOut = false;    ///< killed because it ran longer than the limit
    std::string out;          ///< everything written to standard output
    std::string err;          ///< everything written to standard error
    /// In a watched run: every program started ("exec ARGV..."), every pause
    /// ("sleep SECONDS"), every flush ("fsync PATH" for fsync and fdatasync,
    /// "syncfs PATH", with the path the descriptor names inside the appliance;
    /// "sync"), every open that may write a file ("open-write PATH"), every removal
    /// ("unlink PATH") and every status record written ("status BYTES": the first
    /// bytes of "/tmp/update.progress" when its writer unlocks it) of the program and
    /// its children, in order (internal::KillTrigger tells more).
    std::vector<std::string> events;
    bool killedAtPoint = false;  ///< the kill point was reached and the program killed (or, failInstead, the call failed)
};

/// Outcome of a callable run inside the appliance.
struct InsideResult {
    bool completed = false;   ///< the callable returned (did not crash, exit or time out)
    int result = -1;          ///< the callable's return value
    int signal = 0;           ///< signal that ended the child, if any
    std::string out;          ///< standard output of the child
    std::string err;          ///< standard error of the child
};

/// One syslog datagram received on the appliance's "/dev/log".
struct SyslogLine {
    int priority = -1;        ///< severity (LOG_ERR is 3); -1 when the header is missing
    int facility = -1;        ///< facility number (LOG_USER >> 3 is 1)
    std::string tag;          ///< identifier before ": " (program name and [pid])
    std::string message;      ///< text after the tag
    std::string raw;          ///< the whole datagram
};

/// Options of a program run.
struct RunOptions {
    std::string cwd = "/";    ///< working directory inside the appliance
    std::string input;        ///< bytes fed to standard input
    int timeoutSeconds = 120; ///< the program is killed after this many seconds
    bool inheritStdio = false;///< the program uses the caller's terminal (out and err stay empty)
    /// Called about every 20 ms while the program runs (e.g. to watch the status file).
    std::function<void()> onTick = nullptr;
};

/// A watched run: its events are recorded (RunResult::events) and it can be killed at one.
struct WatchOptions {
    /// When not empty: SIGKILL to the program and its process group at the killAtOccurrence-th
    /// event that this shell pattern matches as a whole (e.g. "open-write /tmp/bootmnt/zImage",
    /// "fsync /volume1/velmb@ckup/.complete.*"), before that call takes place (a crash at that moment).
    std::string killAt;
    int killAtOccurrence = 1;
    /// At that event the call fails with EIO instead, and the program goes on (a flush that fails).
    bool failInstead = false;
};

class Appliance {
public:
    /// Starts an appliance from `config`; nullptr on failure (see CreateError()).
    static std::unique_ptr<Appliance> Create(const Config &config);
    /// Why the last Create() in this process failed.
    static const std::string &CreateError();

    /// Kills the appliance's first process and waits for it; everything inside goes with it.
    ~Appliance();
    Appliance(const Appliance &) = delete;
    Appliance &operator=(const Appliance &) = delete;

    // ---- files inside the appliance (paths are absolute inside) ----
    /// Writes `content` to `path` (creating parent directories 0755); true on success.
    bool WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);
    /// Content of `path`, or nullopt when it cannot be read.
    std::optional<std::string> ReadFile(const std::string &path);
    /// Status of `path` (lstat when `followLinks` is false), or nullopt when it does not exist.
    std::optional<struct stat> Stat(const std::string &path, bool followLinks = true);
    /// True when something exists at `path` (links not followed).
    bool Exists(const std::string &path) { return Stat(path, false).has_value(); }
    /// Creates `path` and its parents; true when it exists afterwards as a directory.
    bool MakeDirs(const std::string &path, mode_t mode = 0755);
    /// Removes `path` recursively, like "rm -rf"; true when nothing is left.
    bool Remove(const std::string &path);
    /// Sorted names in directory `path` (without "." and ".."); nullopt when unreadable.
    std::optional<std::vector<std::string>> ListDir(const std::string &path);
    /// Creates symbolic link `path` pointing at `target`.
    bool Symlink(const std::string &target, const std::string &path);
    /// Copies the host file `hostPath` to `path` inside with `mode`.
    bool CopyIn(const std::string &hostPath, const std::string &path, mode_t mode = 0755);

    // ---- partitions and devices ----
    /// Names in directory `dir` of the file system on block device `device` ("/dev/velmboot1"
    /// or "/dev/velmboot2", ...), read without disturbing the appliance; nullopt when unreadable.
    std::optional<std::vector<std::string>> ListPartition(const std::string &device, const std::string &dir = "/");
    /// Content of `path` on the file system of `device`; nullopt when unreadable.
    std::optional<std::string> ReadPartitionFile(const std::string &device, const std::string &path);
    /// Available KiB on the file system mounted at `path` (statvfs), or -1.
    long long AvailableKiB(const std::string &path);
    /// Grows or shrinks a filler file in "lost+found" of the volume mounted at `mount` until exactly
    /// `kib` KiB are available; false when that cannot be reached (e.g. more than the filler frees).
    bool SetAvailableKiB(const std::string &mount, uint64_t kib);

    // ---- programs ----
    /// Runs argv[0] (absolute path inside) with argv as root in the appliance; no shell.
    RunResult Run(const std::vector<std::string> &argv, const RunOptions &options = {});
    /// Run() watched: the program's events are recorded, and it is killed at the chosen one.
    RunResult Run(const std::vector<std::string> &argv, const RunOptions &options, const WatchOptions &watch);
    /// Copies the built `updater` to `path` inside (a patch directory, e.g. "/volume1/upd@te/updater").
    bool InstallUpdater(const std::string &path);
    /// Runs the updater installed at `path` with `args`; cwd defaults to the directory of `path`.
    RunResult RunUpdater(const std::vector<std::string> &args, const std::string &path = "/upd@te/updater",
                         const std::optional<std::string> &cwd = std::nullopt);
    /// Runs `fn` in a forked child inside the appliance (own root, PID, IPC and mount
    /// namespaces, fresh syslog connection) and returns its result and output. With
    /// `events` the child is watched and its events (as RunResult::events) go there.
    InsideResult RunInside(const std::function<int()> &fn, int timeoutSeconds = 120,
                           std::vector<std::string> *events = nullptr);

    // ---- devices ----
    /// Every request on "/dev/velmbios" so far, in order.
    const std::vector<BiosRequest> &BiosRequests() const { return biosRequests_; }
    /// Changes the answers to later BIOS requests; a non-zero `error` makes both fail with it.
    void SetBiosAnswers(int query, int event, int error = 0);
    /// Every byte written to "/dev/ttyS1" so far.
    std::string SerialBytes();
    /// Current line settings of "/dev/ttyS1"; nullopt without the port.
    std::optional<struct termios> SerialSettings();
    /// "vfat SOURCE TARGET" for every vfat mount served through FUSE so far.
    const std::vector<std::string> &ServedMounts() const { return servedMounts_; }
    /// Host path of a stand-in or probe program built with the tests ("cksum", "sfdisk", "probe").
    static std::string ToolBinary(const std::string &name);

    // ---- records ----
    /// Every syslog datagram received so far, in order.
    std::vector<SyslogLine> Syslog();
    /// True when some syslog message contains `text`.
    bool SyslogContains(const std::string &text);
    /// Every byte written to "/proc/sys/kernel/velm_install_flag" so far (e.g. "1010").
    std::string InstallFlagWrites();

    /// Host PID of the appliance's first process (PID 1 inside).
    pid_t FirstPid() const { return pid_; }
    /// Path of the built updater on the host.
    static std::string UpdaterBinary();

private:
    Appliance(pid_t pid, int control);
    RunResult RunWatched(const std::vector<std::string> &argv, const RunOptions &options, const WatchOptions *watch);
    bool Sync();
    bool WriteInstalledSystem(const Config &config);
    std::string StatePath(const char *name) const;
    bool BuildStorage(const Config &config);
    bool RunStaging(const std::vector<std::string> &argv, std::string *output = nullptr);
    bool MakeExtImage(const std::string &name, const char *type, uint64_t sizeKiB, const std::vector<FileSpec> &files,
                      uint64_t offset = 0);
    bool MakeFatImage(const std::string &name, uint64_t sizeKiB, const std::vector<FileSpec> &files);
    /// Attaches an image to a free loop device held by the first process; the node's number, or 0.
    dev_t AttachLoop(const std::string &image, uint64_t offset, uint64_t size, bool readOnly);
    bool MakeBlockNode(const std::string &path, dev_t dev);
    bool MountVolume(const VolumeSpec &volume, dev_t dev);

    bool BuildDevices(const Config &config);

    pid_t pid_;
    int control_;
    std::unique_ptr<internal::SupervisorState> supervisor_;
    std::vector<BiosRequest> biosRequests_;
    std::vector<std::string> servedMounts_;
    int ttyMaster_ = -1;
    int ttySlave_ = -1;
    std::string serialBytes_;
};

/// Parses one syslog datagram ("<PRI>Mmm dd hh:mm:ss tag: message").
SyslogLine ParseSyslog(const std::string &raw);

}  // namespace appliance
