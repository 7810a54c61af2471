// The virtual-machine appliance's runner: one QEMU machine (TCG, one vCPU,
// 256 MiB, no default devices) on the distribution's cloud kernel and the
// initramfs of scripts/vm-image, resumed from a saved state for every run.
//
//   vm::Scenario s;
//   s.main = "mount /dev/vdb /mnt && echo @@MARK mounted && cp /mnt/x /out/x";
//   vm::Result r = vm::Run({{"/tmp/boot.img"}, {"/tmp/volume.img", "/tmp/volume.log"}}, s);
//   r.exitCode; r.Markers("MARK"); r.out["x"];  // the images hold what the guest wrote
//
// Disks: the guest has kDiskSlots virtio disks. /dev/vda carries the scenario in
// (a newc archive, unpacked to /scenario) and /out back; the caller's disks are
// /dev/vdb, /dev/vdc, ... in order (serial numbers "slot1", "slot2", ...), of any
// size: the disk driver is loaded after the resume, so the guest probes them
// afresh (partition tables included). Slots the caller leaves out get small empty
// disks. With Disk::writeLog set, QEMU's write-log driver records every write and
// flush of that disk (dm-log-writes format, see writelog.h) while the image gets
// the writes as usual.
//
// The guest runs /scenario/main with busybox's sh, in /scenario, output to the
// console. Lines the scenario prints starting with "@@" are markers; the runner's
// own are "@@VM READY", "@@VM BEGIN" and "@@VM DONE CODE". When main ends, the
// files under /out come back in Result::out and the machine is killed: what the
// guest wrote to a disk is in its image then, only the guest's page cache is lost.
//
// vm::Machine keeps one machine for many runs (see there): the resume, the disk driver's
// first probe and an unchanged archive's unpacking are paid once, not per run.
//
// The saved state is made once by a cold boot (kept in the build tree under
// vm/state, keyed on QEMU's version, the kernel, the initramfs and the command
// line) under a file lock, so parallel tests share it. Every QEMU process is
// owned by the call that started it: killed and reaped on every way out, and
// killed by the kernel if the test process dies (parent-death signal).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vm {

/// Virtio disks of every machine: slot 0 carries the scenario, 1.. the caller's disks.
inline constexpr int kDiskSlots = 6;

/// One disk of the caller (guest /dev/vdb for the first, /dev/vdc for the second, ...).
struct Disk {
    std::string image;     ///< host path of a raw image; empty: a small empty disk
    std::string writeLog;  ///< when set: every write and flush goes to this log (created empty first)
    /// When set (and no write log): QEMU's blkdebug driver between the disk and its image
    /// injects the errors this configuration file's rules describe; the guest sees them
    /// (werror and rerror "report").
    std::string faultRules = {};
};

/// A file placed under /scenario in the guest.
struct GuestFile {
    std::string path;      ///< relative to /scenario ("bin/updater")
    std::string content;
    mode_t mode = 0644;
};

/// What the guest runs.
struct Scenario {
    std::string main;                                             ///< busybox sh script, run in /scenario
    std::vector<GuestFile> files;                                 ///< files with their content
    std::vector<std::pair<std::string, std::string>> hostFiles;  ///< (path under /scenario, host file), mode 0755
};

struct Options {
    int timeoutSeconds = 120;  ///< the machine is killed after this long (host side, resume included)
};

struct Result {
    bool started = false;     ///< the machine resumed and began the scenario
    bool done = false;        ///< the scenario ended ("@@VM DONE" seen)
    bool timedOut = false;    ///< killed at the time limit
    int exitCode = -1;        ///< exit status of /scenario/main
    std::string console;      ///< everything the guest printed on its console, without '\r'
    std::string serialPort;   ///< bytes the guest wrote to its second serial port (/dev/ttyS1)
    /// With a logged disk: QEMU's trace of every write the guest submitted to any disk, in the
    /// order submitted ("blk_co_pwritev blk PTR bs PTR offset N bytes N flags 0xN" lines).
    std::string writeTrace;
    std::map<std::string, std::string> out;  ///< regular files left under /out (path relative to /out)
    std::string error;        ///< why the machine did not run, empty otherwise
    double resumeSeconds = 0; ///< from starting QEMU until the guest runs again
    double seconds = 0;       ///< the whole call
    /// Every "@@" line of the console with the seconds from the start of the call to its arrival.
    std::vector<std::pair<std::string, double>> markerSeconds;

    /// The text after "@@TAG " of every console line that starts so, in order.
    std::vector<std::string> Markers(const std::string &tag) const;
};

/// Runs `scenario` on a machine resumed from the saved state with `disks` (at most
/// kDiskSlots - 1) attached; the images keep what the guest wrote.
Result Run(const std::vector<Disk> &disks, const Scenario &scenario, const Options &options = {});

/// A machine kept for many runs. The first run resumes it; each run swaps every disk's image in
/// under the guest's fixed devices (over QMP, a new block node for the slot and its raw node
/// reopened on it), and the guest's disk driver lets go of every disk and probes it again (its
/// cache, partitions and kept write errors go with the old device), then runs the scenario in
/// namespaces of its own (mounts, PIDs, IPC, host name) on a copy-on-write view of its root
/// with its own /dev, /tmp and /run; between runs the machine is stopped. When the scenario
/// ends, its processes are killed and all of it goes, including what it left mounted (written
/// back first: unlike vm::Run, whose machine is killed). At the start of every run the guest
/// proves it holds nothing of the run before (mounts, namespaces in use, files, block devices,
/// SysV IPC, host name, no cached disk blocks); otherwise the run fails with "not clean" in
/// `error`. After any failure, or when a disk's size differs from the first run's, the next run
/// gets a fresh machine. An archive equal to the run before's is not unpacked again.
class Machine {
public:
    Machine();
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    /// As vm::Run, on the kept machine.
    Result Run(const std::vector<Disk> &disks, const Scenario &scenario, const Options &options = {});
    /// Machines resumed so far.
    int Resumes() const;

private:
    struct Kept;
    std::unique_ptr<Kept> kept_;
};

/// Host path of the saved state, made by a cold boot when missing; empty with `error` set on failure.
std::string SavedState(std::string &error);

/// Cold-boots a machine to the point where it waits and returns the seconds it took (-1 on failure);
/// keeps nothing.
double ColdBootSeconds();

/// Directory of the kernel, the initramfs and the saved states ("<build>/vm").
std::string ImageDir();

}  // namespace vm
