// The appliance of an appliance::Config (the description the simulated appliance
// is built from) as a virtual machine: its partitions as disk images made on the
// host, and a guest prologue that gives the machine the appliance's devices, files,
// syslog, install flag and stand-in tools before the caller's script runs.
//
//   auto app = vm::VmAppliance::Create(appliance::UpgradeableSystem(), error);
//   vm::Result r = app->Run("run_traced /volume1/upd@te /volume1/upd@te/updater -x\n");
//   app->ReadPartitionFile("/dev/velmboot2", "zImage");   // read on the host from the image
//
// Disks, in slot order (guest /dev/vdb, /dev/vdc, ...): each volume, the boot
// partition "/dev/velmboot2" (ext2), the factory partition "/dev/velmboot1" (FAT),
// the system disk "/dev/sda" with its partitions (the guest kernel reads its MBR),
// "/dev/md0". Images live in a scratch folder removed with the object.
//
// The prologue's shell functions for the caller's script:
//   run_traced DIR PROGRAM ARGS...  runs PROGRAM in DIR under the device supervisor (the BIOS
//                                   device's requests answered as the Config says, every status
//                                   record taken as it is written); /out/exit gets its exit code,
//                                   /out/records every status record, /out/bios_requests the BIOS requests
//                                   ("REQUEST HEX-MESSAGE" lines). With kill_at (and
//                                   kill_occurrence, default 1) set, the run's events (exec calls,
//                                   pauses, flushes, opens that may write, removals: as in the
//                                   simulated appliance) go to /out/events and it is killed
//                                   (SIGKILL to its process group) at the kill_occurrence-th one
//                                   that the shell pattern kill_at matches, "killed" ending the list.
//   adjust_free MOUNT KIB           makes exactly KIB available on the volume at MOUNT
// After the script: /out/syslog (datagrams, NUL-separated), /out/install_flag (bytes
// written to the install flag), /out/mounts (/proc/mounts); the volumes are unmounted
// (unless Run's `settle` is false).
//
// To run on a crash state: overwrite the file at ImagePath(device) (e.g. with a copy of
// the image before the run, the write log's prefix replayed onto it) and Run again; the
// guest probes the disks afresh after every resume, so nothing of an earlier run is cached.
// After KeepMachine() the runs share one vm::Machine, whose guest drops its cache of the
// disks and proves itself clean before every run.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "appliance.h"
#include "machine.h"

namespace vm {

/// Where the partitions go. By default every partition and volume is a disk of its own.
struct Layout {
    /// The factory partition, the boot partition and "/volume1" as partitions 1, 2 and 3 of
    /// one disk named "system" (MBR, each at a MiB boundary), so that one write log orders
    /// every write and flush to the three of them: LogWrites("system", ...). The readers
    /// below do not reach those partitions then; PartitionExtent gives their place.
    bool oneDisk = false;
    /// The boot partition as FAT instead of ext2 (then read on the host with mtools).
    bool fatBoot = false;
    /// The volumes' ext4 with a journal, as on the appliance (without one otherwise).
    bool journal = false;
};

/// A partition's place on its disk image, in bytes.
struct Extent {
    uint64_t offset = 0;
    uint64_t length = 0;
};

/// What the boot's check of a volume did (VmAppliance::BootCheck).
struct VolumeCheck {
    int preen = 0;       ///< e2fsck -p's exit status (0: nothing to do)
    int repair = -1;     ///< e2fsck -fy's, -1 when it did not run
    std::string output;  ///< what they printed
};

class VmAppliance {
public:
    /// Makes the images of `config`; nullptr with `error` set on failure.
    static std::unique_ptr<VmAppliance> Create(const appliance::Config &config, std::string &error,
                                               const Layout &layout = {});
    ~VmAppliance();
    VmAppliance(const VmAppliance &) = delete;
    VmAppliance &operator=(const VmAppliance &) = delete;

    /// Logs every write and flush of the disk behind `device` ("/dev/velmboot2", "/volume1", ...)
    /// to `logPath` in the next runs; false when there is no such disk.
    bool LogWrites(const std::string &device, const std::string &logPath);
    /// Injects the errors of the blkdebug configuration file `rulesPath` into the disk behind
    /// `device` in the next runs (empty: none); false when there is no such disk.
    bool InjectFaults(const std::string &device, const std::string &rulesPath);

    /// `keep`: from now on, runs with `settle` go to one kept machine (vm::Machine), no resume
    /// per run. Otherwise the kept machine ends (killed and reaped) and each run resumes its own.
    void KeepMachine(bool keep);

    /// Resumes the machine, sets the appliance up, runs `script` (busybox sh), collects. With
    /// `settle` the guest then syncs and unmounts the volumes (their images are clean for the
    /// host's readers; the write logs get those writes and flushes too); without, the machine is
    /// killed with whatever the guest's page cache still holds lost.
    Result Run(const std::string &script, const std::vector<GuestFile> &files = {}, const Options &options = {},
               bool settle = true);

    /// Host path of the image behind `device` ("/dev/velmboot1", "/dev/velmboot2", "/dev/sda",
    /// "/dev/md0") or a volume's mount point; empty when there is none.
    std::string ImagePath(const std::string &device) const;

    /// Names in `dir` of the file system of `device` (sorted); nullopt when unreadable.
    std::optional<std::vector<std::string>> ListPartition(const std::string &device, const std::string &dir = "/");
    /// Content of `path` on the file system of `device`; nullopt when unreadable or missing.
    std::optional<std::string> ReadPartitionFile(const std::string &device, const std::string &path);
    /// "regular", "directory", ... for `path` on the ext2/ext4 file system of `device`; nullopt
    /// when it does not exist (or the disk is FAT).
    std::optional<std::string> FileType(const std::string &device, const std::string &path);
    /// "clean", or the checker's output: fsck.vfat -n for FAT, e2fsck -fn for ext2/ext4 (on a copy).
    std::string CheckFileSystem(const std::string &device);

    /// What a boot does with the ext2/ext4 volume of `device` before it mounts it, on its image: the
    /// preen check (e2fsck -p). Where the preen stops and asks for a check by hand and the super
    /// block records an error the kernel met, that check's repair (e2fsck -fy); a file system
    /// without a recorded error is left as the preen left it.
    VolumeCheck BootCheck(const std::string &device);

    /// With Layout::oneDisk: the place of "/dev/velmboot1", "/dev/velmboot2" or "/volume1" on
    /// ImagePath("system"); nullopt otherwise.
    std::optional<Extent> PartitionExtent(const std::string &name) const;

    /// Syslog datagrams of the last run, parsed.
    const std::vector<appliance::SyslogLine> &Syslog() const { return syslog_; }

private:
    struct DiskImage {
        std::string name;      ///< device name or mount point
        std::string image;
        std::string writeLog;
        bool fat = false;
        /// A disk with a partition table: (device name or mount point, partition number, place).
        std::vector<std::tuple<std::string, int, Extent>> partitions;
        std::string faultRules = {};  ///< blkdebug rules of the next runs, empty for none
    };
    VmAppliance() = default;
    bool MakeSystemDisk(const Layout &layout, std::string &error);
    std::string Prologue() const;
    const DiskImage *Find(const std::string &device) const;

    appliance::Config config_;
    std::string dir_;
    std::vector<DiskImage> disks_;
    std::vector<appliance::SyslogLine> syslog_;
    std::unique_ptr<Machine> machine_;  ///< the kept machine, when there is one
};

}  // namespace vm
