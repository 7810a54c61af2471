// The virtual-machine appliance built from an appliance::Config.
#include "vm_appliance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "hostfile.h"
#include "images.h"
#include "platform/proc/shellquote.h"

#ifndef VM_GUEST_TOOLS
#error "VM_GUEST_TOOLS must name the folder of the static guest tools"
#endif

namespace vm {
namespace {

// Every Config path or value spliced into the guest script goes through this wrapper of
// ShellQuote, so the generated shell sees it as one word.
std::string Quote(const std::string &text) { return ShellQuote(text.c_str()); }

// Drops the leading slashes: "/etc/x" gives "etc/x", and "" or "///" give "" (npos). Callers add
// their own prefix ("root/", "::/", "/") without doubling the slash.
std::string Relative(const std::string &path) {
    size_t start = path.find_first_not_of('/');
    return start == std::string::npos ? "" : path.substr(start);
}

// Shell functions of the guest: disks by slot, device nodes, the appliance's
// services, and what the caller's script uses. Every process costs milliseconds
// under emulation: sysfs files are read with the shell's own read, and the
// machine's own mounts use busybox's mount (the distribution's, dynamically
// linked, takes about 50 ms a call; it stays the one the program runs).
constexpr const char kFunctions[] = R"SH(
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
disk() { local d s; for d in /sys/block/vd*; do read -r s < "$d/serial"; [ "$s" = "slot$1" ] && { echo "${d##*/}"; return 0; }; done; return 1; }
node() { # NAME SYSFS-DIR (rm and mkdir only where needed: a process each)
    local n
    if [ -e "$1" ] || [ -L "$1" ]; then rm -f "$1"; fi
    [ -d "${1%/*}" ] || mkdir -p "${1%/*}"
    read -r n < "$2/dev"
    mknod "$1" b "${n%%:*}" "${n##*:}"
}
adjust_free() { # MOUNT KIB
    f="$1/lost+found/.filler"; mkdir -p "$1/lost+found"; touch "$f"; i=0
    while [ $i -lt 40 ]; do
        sync; avail=$(df -k "$1" | awk 'NR == 2 { print $4 }'); size=$(stat -c %s "$f")
        diff=$((avail - $2))
        [ $diff -eq 0 ] && return 0
        if [ $diff -gt 0 ]; then fallocate -o "$size" -l $((diff * 1024)) "$f" || return 1
        else [ $((size + diff * 1024)) -ge 0 ] || return 1; truncate -s $((size + diff * 1024)) "$f" || return 1; fi
        i=$((i + 1))
    done
    return 1
}
run_traced() { # DIR PROGRAM ARGS...
    dir="$1"; shift
    rm -f /out/records
    if [ -n "$kill_at" ]; then set -- --records /out/records --events /out/events --kill-at "$kill_at" --occurrence "$kill_occurrence" -- "$@"
    else set -- --records /out/records -- "$@"; fi
    # shellcheck disable=SC2086 # the supervisor's fixed options are words
    (cd "$dir" && exec /scenario/bin/supervise $supervise_args "$@"); rc=$?
    echo "$rc" > /out/exit
    echo "@@RUN $rc"
    return 0
}
)SH";

/// Gives an ext4 image the journal a volume has on the appliance.
bool AddJournal(const std::string &image) {
    // On a nonzero exit of tune2fs the tool's output goes to stderr and the caller gets false; the
    // image is changed in place.
    std::string output;
    if (appliance::RunTool({"tune2fs", "-O", "has_journal", image}, output) == 0) return true;
    std::fprintf(stderr, "vm: tune2fs %s: %s\n", image.c_str(), output.c_str());
    return false;
}

/// Copies the image `from` into `to` at byte `offset`.
bool CopyInto(const std::string &from, const std::string &to, uint64_t offset) {
    // The target is opened for reading and writing, so it is not truncated and must already exist
    // (MakeDiskImage made it); only the bytes from `offset` on are replaced.
    std::ifstream in(from, std::ios::binary);
    std::fstream out(to, std::ios::binary | std::ios::in | std::ios::out);
    if (!in || !out) return false;
    out.seekp(static_cast<std::streamoff>(offset));
    // Streams the whole of `from`; success is judged by the state of `out` after the flush.
    out << in.rdbuf();
    return static_cast<bool>(out.flush());
}

}  // namespace

// Builds the "system" disk of Layout::oneDisk: an image with a three-entry table, and each
// partition made as a separate image on the host and copied to its place.
bool VmAppliance::MakeSystemDisk(const Layout &layout, std::string &error) {
    const appliance::Config &c = config_;
    // The last volume whose path is "/volume1" wins; without one the disk cannot be made.
    const appliance::VolumeSpec *volume1 = nullptr;
    for (const appliance::VolumeSpec &v : c.volumes)
        if (v.path == "/volume1") volume1 = &v;
    if (!c.factoryPartition || !c.bootPartition || !volume1)
        return error = "one disk needs a factory partition, a boot partition and /volume1", false;
    struct Part {
        std::string name;
        uint64_t sizeKiB;
        uint8_t id;
    };
    // The order here fixes the partition numbers: factory 1, boot 2, "/volume1" 3. The boot
    // partition gets the factory's id when it is FAT.
    const Part parts[] = {{"/dev/velmboot1", c.factoryPartition->sizeKiB, 0x0c},
                          {"/dev/velmboot2", c.bootPartition->sizeKiB, static_cast<uint8_t>(layout.fatBoot ? 0x0c : 0x83)},
                          {"/volume1", volume1->sizeKiB, 0x83}};
    DiskImage disk{"system", dir_ + "/system.img", "", false, {}};
    appliance::DiskSpec table;
    // Sector 2048 of 512 bytes is the first MiB boundary.
    uint64_t start = 2048;  // sectors: every partition at a MiB boundary
    for (size_t i = 0; i < 3; ++i) {
        // One KiB is two 512-byte sectors.
        const uint64_t sectors = parts[i].sizeKiB * 2;
        table.partitions.push_back({start, sectors, parts[i].id});
        disk.partitions.emplace_back(parts[i].name, static_cast<int>(i + 1), Extent{start * 512, sectors * 512});
        // Rounds the next start up to a multiple of 2048: a 1000 KiB partition at 2048 spans 2000
        // sectors, and (2048 + 2000 + 2047) / 2048 * 2048 gives 4096.
        start = (start + sectors + 2047) / 2048 * 2048;
    }
    // The disk ends at the MiB boundary after the last partition.
    table.sectors = start;
    if (!appliance::MakeDiskImage(disk.image, table)) return error = "cannot make the system disk", false;
    // One scratch image is made, copied into place and replaced for each partition in turn; the &&
    // chain stops at the first failing step.
    const std::string part = dir_ + "/part.img";
    const bool made =
        appliance::MakeFatImage(part, part + ".d1", c.factoryPartition->sizeKiB, c.factoryPartition->files) &&
        CopyInto(part, disk.image, std::get<2>(disk.partitions[0]).offset) &&
        (layout.fatBoot ? appliance::MakeFatImage(part, part + ".d2", c.bootPartition->sizeKiB, c.bootPartition->files)
                        : appliance::MakeExtImage(part, part + ".d2", "ext2", c.bootPartition->sizeKiB,
                                                  c.bootPartition->files)) &&
        CopyInto(part, disk.image, std::get<2>(disk.partitions[1]).offset) && unlink(part.c_str()) == 0 &&
        appliance::MakeExtImage(part, part + ".d3", "ext4", volume1->sizeKiB, volume1->files) &&
        (!layout.journal || AddJournal(part)) && CopyInto(part, disk.image, std::get<2>(disk.partitions[2]).offset);
    // Removed whatever step failed; its result does not matter.
    unlink(part.c_str());
    if (!made) return error = "cannot make the partitions of the system disk", false;
    // The disk joins disks_ only complete, so a failure leaves nothing behind in disks_.
    disks_.push_back(disk);
    return true;
}

// Only MakeSystemDisk fills partitions, so only a oneDisk appliance finds anything here; the first
// match wins.
std::optional<Extent> VmAppliance::PartitionExtent(const std::string &name) const {
    for (const DiskImage &d : disks_)
        for (const auto &[partition, number, extent] : d.partitions)
            if (partition == name) return extent;
    return std::nullopt;
}

std::unique_ptr<VmAppliance> VmAppliance::Create(const appliance::Config &config, std::string &error,
                                                const Layout &layout) {
    // The constructor is private, hence new rather than make_unique. On every early nullptr return
    // the object is destroyed, and its destructor removes the scratch folder with any images
    // already made.
    std::unique_ptr<VmAppliance> app(new VmAppliance());
    app->config_ = config;
    app->dir_ = MakeScratchDir();
    if (app->dir_.empty()) return error = "no scratch folder", nullptr;
    const std::string &dir = app->dir_;
    // Made first, so the system disk takes slot 1.
    if (layout.oneDisk && !app->MakeSystemDisk(layout, error)) return nullptr;
    // Names MakeSystemDisk already placed; always false without oneDisk, so each is made as its
    // own disk then.
    auto onSystemDisk = [&](const std::string &name) {
        return layout.oneDisk && (name == "/dev/velmboot1" || name == "/dev/velmboot2" || name == "/volume1");
    };
    for (size_t i = 0; i < config.volumes.size(); ++i) {
        const appliance::VolumeSpec &v = config.volumes[i];
        if (onSystemDisk(v.path)) continue;
        // Named by the volume's index in config.volumes, so names stay distinct even when volumes
        // are skipped.
        std::string image = dir + "/volume" + std::to_string(i) + ".img";
        if (!appliance::MakeExtImage(image, image + ".d", "ext4", v.sizeKiB, v.files) ||
            (layout.journal && !AddJournal(image)))
            return error = "cannot make the image of " + v.path, nullptr;
        // The disk's name is the volume's mount point, which is what Find, Prologue and the
        // readers match on.
        app->disks_.push_back({v.path, image, "", false, {}});
    }
    if (config.bootPartition && !onSystemDisk("/dev/velmboot2")) {
        std::string image = dir + "/boot.img";
        const appliance::PartitionSpec &b = *config.bootPartition;
        if (!(layout.fatBoot ? appliance::MakeFatImage(image, image + ".d", b.sizeKiB, b.files)
                             : appliance::MakeExtImage(image, image + ".d", "ext2", b.sizeKiB, b.files)))
            return error = "cannot make the boot partition", nullptr;
        // The fat flag follows the boot image's format, and decides whether ListPartition and
        // ReadPartitionFile use mtools or debugfs.
        app->disks_.push_back({"/dev/velmboot2", image, "", layout.fatBoot, {}});
    }
    if (config.factoryPartition && !onSystemDisk("/dev/velmboot1")) {
        std::string image = dir + "/factory.img";
        if (!appliance::MakeFatImage(image, image + ".d", config.factoryPartition->sizeKiB,
                                     config.factoryPartition->files))
            return error = "cannot make the factory partition", nullptr;
        app->disks_.push_back({"/dev/velmboot1", image, "", true, {}});
    }
    if (config.disk) {
        std::string image = dir + "/sda.img";
        const appliance::DiskSpec &disk = *config.disk;
        if (!appliance::MakeDiskImage(image, disk)) return error = "cannot make the system disk", nullptr;
        // The system files become an ext4 file system inside partition 0, written at its byte
        // offset: a partition starting at sector 2048 with 1048576 sectors gets 524288 KiB at byte
        // 1048576.
        if (disk.systemFiles && !disk.partitions.empty() &&
            !appliance::MakeExtImage(image, image + ".d", "ext4", disk.partitions[0].sectors / 2, *disk.systemFiles,
                                     disk.partitions[0].start * 512))
            return error = "cannot make the system partition", nullptr;
        app->disks_.push_back({"/dev/sda", image, "", false, {}});
    }
    // Either an ext4 image with the files or an empty file; truncate then sets the size to exactly
    // md0KiB * 1024 bytes in both cases.
    if (config.md0KiB) {
        std::string image = dir + "/md0.img";
        bool made = config.md0Files
                        ? appliance::MakeExtImage(image, image + ".d", "ext4", *config.md0KiB, *config.md0Files)
                        : std::ofstream(image).good();
        if (!made || truncate(image.c_str(), static_cast<off_t>(*config.md0KiB * 1024)) != 0)
            return error = "cannot make /dev/md0", nullptr;
        app->disks_.push_back({"/dev/md0", image, "", false, {}});
    }
    // Checked only after every image is made; on failure the destructor removes them with the
    // folder.
    if (app->disks_.size() > static_cast<size_t>(kDiskSlots - 1))
        return error = "more disks than the machine has slots", nullptr;
    return app;
}

// Repeated calls with true keep the existing machine; false ends it.
void VmAppliance::KeepMachine(bool keep) {
    if (!keep) machine_.reset();
    else if (!machine_) machine_ = std::make_unique<Machine>();
}

// The kept machine ends first, then the scratch folder goes with every image, write log target and
// copy in it.
VmAppliance::~VmAppliance() {
    machine_.reset();
    if (!dir_.empty()) RemoveTree(dir_);
}

// Linear search on the name: a device name, a mount point, or "system" for the oneDisk disk. The
// first match wins.
const VmAppliance::DiskImage *VmAppliance::Find(const std::string &device) const {
    for (const DiskImage &d : disks_)
        if (d.name == device) return &d;
    return nullptr;
}

std::string VmAppliance::ImagePath(const std::string &device) const {
    const DiskImage *d = Find(device);
    return d ? d->image : "";
}

// Only recorded here; Run passes it to the machine when it builds its disk list, so it applies
// from the next run on.
bool VmAppliance::LogWrites(const std::string &device, const std::string &logPath) {
    for (DiskImage &d : disks_) {
        if (d.name != device) continue;
        d.writeLog = logPath;
        return true;
    }
    return false;
}

// Like LogWrites, recorded for the next runs; an empty path clears the rules.
bool VmAppliance::InjectFaults(const std::string &device, const std::string &rulesPath) {
    for (DiskImage &d : disks_) {
        if (d.name != device) continue;
        d.faultRules = rulesPath;
        return true;
    }
    return false;
}

// Builds the guest's setup in order: functions, hostname, device nodes and mounts per slot, free
// space and read-only remounts, kernel files, install flag FIFO, syslog sink, supervisor settings,
// copied tools and files.
std::string VmAppliance::Prologue() const {
    const appliance::Config &c = config_;
    std::string s = kFunctions;
    s += "hostname " + Quote(c.hostname) + "\n";
    // Devices and volumes, slot by slot.
    for (size_t i = 0; i < disks_.size(); ++i) {
        const DiskImage &d = disks_[i];
        // Slot numbers are positions in disks_ plus one, matched by `disk` against the guest
        // disk's serial "slotN"; the guest resolves the vd name at run time.
        s += "slot_disk=$(disk " + std::to_string(i + 1) + ")\n";
        const std::string vd = "${slot_disk}";
        if (!d.partitions.empty()) {
            // One disk with a partition table: a node per partition, "/volume1" mounted from its own.
            for (const auto &[name, number, extent] : d.partitions) {
                // For example /sys/block/vdb/vdb3 for partition 3, with the vd name substituted by
                // the guest shell.
                const std::string sys = "/sys/block/" + vd + "/" + vd + std::to_string(number);
                // Device-named partitions get a node of that name; the rest (the volume) get a
                // loop node numbered by the disk's index and a mount.
                if (name.rfind("/dev/", 0) == 0) {
                    s += "node " + name + " " + sys + "\n";
                    continue;
                }
                s += "node /dev/loop" + std::to_string(i) + " " + sys + "\n";
                // The mount point is made if missing; a failed mount prints a "@@SETUP" line
                // instead of stopping the script.
                s += "{ [ -d " + Quote(name) + " ] || mkdir -p " + Quote(name) + "; } && busybox mount -t ext4 -o noatime /dev/loop" + std::to_string(i) + " " +
                     Quote(name) + " || echo '@@SETUP mount " + name + " failed'\n";
            }
        } else if (d.name[0] != '/' || d.name.rfind("/dev/", 0) != 0) {
            // A volume: its node, mounted like the simulated appliance's loop devices.
            s += "node /dev/loop" + std::to_string(i) + " /sys/block/" + vd + "\n";
            // Same as for a partition, with the whole vd disk as the node's source.
            s += "{ [ -d " + Quote(d.name) + " ] || mkdir -p " + Quote(d.name) + "; } && busybox mount -t ext4 -o noatime /dev/loop" + std::to_string(i) + " " +
                 Quote(d.name) + " || echo '@@SETUP mount " + d.name + " failed'\n";
        } else if (d.name == "/dev/sda") {
            // Whole-disk node plus one per partition of the Config's disk, numbered from 1, so the
            // guest sees the table the kernel read.
            s += "node /dev/sda /sys/block/" + vd + "\n";
            for (size_t p = 1; p <= c.disk->partitions.size(); ++p)
                s += "node /dev/sda" + std::to_string(p) + " /sys/block/" + vd + "/" + vd + std::to_string(p) + "\n";
        } else {
            // Any other device name (the boot and factory partitions, /dev/md0) is a node of the
            // whole disk.
            s += "node " + d.name + " /sys/block/" + vd + "\n";
        }
    }
    // Runs after every mount above, since both steps need the volumes mounted.
    for (const appliance::VolumeSpec &v : c.volumes) {
        if (v.freeKiB)
            s += "adjust_free " + Quote(v.path) + " " + std::to_string(*v.freeKiB) + " || echo '@@SETUP free failed'\n";
        // The remount comes after adjust_free, so the filler file can still be written.
        if (v.readOnly) s += "busybox mount -o remount,ro " + Quote(v.path) + "\n";
    }
    // Without a /volume1 volume the script still finds an empty /volume1 directory.
    bool volume1 = std::any_of(c.volumes.begin(), c.volumes.end(),
                               [](const appliance::VolumeSpec &v) { return v.path == "/volume1"; });
    if (!volume1) s += "mkdir -p /volume1\n";
    // Kernel files: a tmpfs over /proc/sys/kernel with the model's files and the install flag.
    s += "busybox mount -t tmpfs -o mode=755 kernel /proc/sys/kernel\n";
    // printf %s writes the value without a trailing newline.
    if (c.hwVersion) s += "printf %s " + Quote(*c.hwVersion) + " > /proc/sys/kernel/velm_hw_version\n";
    if (c.hwRevision) s += "printf %s " + Quote(*c.hwRevision) + " > /proc/sys/kernel/velm_hw_revision\n";
    // The shell holds the flag's FIFO open: what the program writes stays in the pipe until the end.
    s += "mkfifo /proc/sys/kernel/velm_install_flag\n"
         "exec 4<>/proc/sys/kernel/velm_install_flag\n"
         "mkdir -p /var/log /run\n"
         "bin/syslog_sink /dev/log /tmp/.syslog &\n"
         "while [ ! -S /dev/log ]; do usleep 1000; done\n";
    // The BIOS device: a node the supervisor recognises by its inode (it opens like /dev/null).
    s += "kill_at=''\nkill_occurrence=1\nsupervise_args='--query " + std::to_string(c.biosQueryAnswer) + " --event " +
         std::to_string(c.biosEventAnswer) + " --requests /out/bios_requests'\n";
    // The supervisor's settings are set either way; only the node depends on biosDevice.
    if (c.biosDevice) s += "mknod /dev/velmbios c 1 3\n";
    // The copies staged from scenario.hostFiles replace the guest's cksum and sfdisk.
    if (c.standIns) s += "cp bin/cksum /usr/bin/cksum && cp bin/sfdisk /sbin/sfdisk\n";
    // Lays the "root/" tree that Run stages from the Config over the guest's /, with errors
    // silenced.
    s += "cp -a root/. / 2>/dev/null\n";
    // The guest has /initrd only when the Config asks for it.
    s += c.initrd ? "mkdir -p /initrd\n" : "[ ! -e /initrd ] || rm -rf /initrd\n";
    return s;
}

// Stages the Config's files, the caller's files and host tools, appends collection steps to the
// prologue and script, runs the machine, then parses the syslog it returned.
Result VmAppliance::Run(const std::string &script, const std::vector<GuestFile> &files, const Options &options,
                        bool settle) {
    Scenario scenario;
    std::vector<GuestFile> root;
    const appliance::Config &c = config_;
    if (c.version) root.push_back({"etc.defaults/VERSION", *c.version, 0644});
    if (c.defaultsInfo) root.push_back({"etc.defaults/velminfo.conf", *c.defaultsInfo, 0644});
    if (c.info) root.push_back({"etc/velminfo.conf", *c.info, 0644});
    for (const std::string &name : c.enabledPackages) root.push_back({"var/packages/" + name + "/enabled", "", 0644});
    // Relative drops the leading slash before the "root/" prefix: "/etc/x" becomes "root/etc/x".
    for (const appliance::FileSpec &f : c.files) root.push_back({Relative(f.path), f.content, f.mode});
    for (GuestFile &f : root) {
        f.path = "root/" + f.path;
        scenario.files.push_back(f);
    }
    // The caller's files keep their paths, outside "root/".
    for (const GuestFile &f : files) scenario.files.push_back(f);
    scenario.hostFiles = {{"bin/syslog_sink", std::string(VM_GUEST_TOOLS) + "/vm_syslog_sink"},
                          {"bin/cksum", appliance::Appliance::ToolBinary("cksum")},
                          {"bin/sfdisk", appliance::Appliance::ToolBinary("sfdisk")},
                          {"bin/supervise", std::string(VM_GUEST_TOOLS) + "/vm_supervise"},
                          {"bin/semvalue", std::string(VM_GUEST_TOOLS) + "/vm_semvalue"}};
    // The vm-sync datagram marks the end: the wait (at most 300 polls of 10 ms, 3 s) lets earlier
    // datagrams reach /tmp/.syslog before it is copied. The '#' written into the FIFO ensures dd
    // has a byte to read and does not block when the program wrote nothing; tr removes it.
    scenario.main = Prologue() + "echo @@SETUP done\n" + script +
                    "\nlogger -t vm-sync end\n"
                    "n=0; while ! grep -q vm-sync /tmp/.syslog && [ $n -lt 300 ]; do usleep 10000; n=$((n + 1)); done\n"
                    "cp /tmp/.syslog /out/syslog\n"
                    "printf '#' >&4; dd bs=65536 count=1 <&4 2>/dev/null | tr -d '#' > /out/install_flag\n"
                    "cat /proc/mounts > /out/mounts\n";
    // sync first, then each volume is unmounted, lazily when a plain umount fails.
    if (settle) {
        scenario.main += "sync\n";
        for (const appliance::VolumeSpec &v : c.volumes)
            scenario.main += "busybox umount " + Quote(v.path) + " || busybox umount -l " + Quote(v.path) + "\n";
    }
    scenario.main += "exit 0\n";

    std::vector<Disk> disks;
    // Same order as disks_, so the slots match those the prologue numbered.
    for (const DiskImage &d : disks_) disks.push_back({d.image, d.writeLog, d.faultRules});
    // A kept machine unmounts what the scenario left mounted, writing it back: a run that leaves
    // the volumes to the cut (no `settle`) gets a machine of its own, killed at the end.
    Result r = machine_ && settle ? machine_->Run(disks, scenario, options) : vm::Run(disks, scenario, options);
    // Replaced on every run, so Syslog reflects only the last one.
    syslog_.clear();
    const std::string &all = r.out["syslog"];
    // Datagrams are split on NUL; a trailing NUL ends the loop with pos equal to size. The
    // script's own vm-sync datagram is dropped.
    for (size_t pos = 0; pos < all.size();) {
        size_t end = all.find('\0', pos);
        if (end == std::string::npos) end = all.size();
        appliance::SyslogLine line = appliance::ParseSyslog(all.substr(pos, end - pos));
        if (line.tag.rfind("vm-sync", 0) != 0) syslog_.push_back(line);
        pos = end + 1;
    }
    return r;
}

// Lists on the host from the image, with mtools for FAT and debugfs otherwise.
std::optional<std::vector<std::string>> VmAppliance::ListPartition(const std::string &device, const std::string &dir) {
    const DiskImage *d = Find(device);
    if (!d) return std::nullopt;
    std::string out;
    std::vector<std::string> names;
    if (d->fat) {
        if (appliance::RunTool({"mdir", "-b", "-i", d->image, "::/" + Relative(dir)}, out) != 0) return std::nullopt;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            while (!line.empty() && (line.back() == '/' || line.back() == '\r')) line.pop_back();
            size_t slash = line.rfind('/');
            if (!line.empty()) names.push_back(line.substr(slash == std::string::npos ? 0 : slash + 1));
        }
    } else {
        // Each entry line of ls -p starts with '/'; other lines are skipped.
        if (appliance::RunTool({"debugfs", "-R", "ls -p /" + Relative(dir), d->image}, out) != 0) return std::nullopt;
        // "/inode/mode/uid/gid/name/size/" per entry.
        std::istringstream lines(out);
        bool any = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] != '/') continue;
            any = true;
            std::vector<std::string> fields;
            std::istringstream parts(line.substr(1));
            // After the leading '/' is dropped, the fields are inode, mode, uid, gid, name:
            // "/12/040755/0/0/lost+found//" gives "lost+found" at index 4.
            for (std::string f; std::getline(parts, f, '/');) fields.push_back(f);
            if (fields.size() >= 5 && fields[4] != "." && fields[4] != "..") names.push_back(fields[4]);
        }
        // Not a single entry line, not even "." or "..", counts as unreadable.
        if (!any) return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> VmAppliance::ReadPartitionFile(const std::string &device, const std::string &path) {
    const DiskImage *d = Find(device);
    if (!d) return std::nullopt;
    // Removed first so a copy left by an earlier read cannot be returned as this file's content.
    const std::string copy = dir_ + "/.read";
    unlink(copy.c_str());
    std::string out;
    if (d->fat) {
        if (appliance::RunTool({"mcopy", "-n", "-o", "-i", d->image, "::/" + Relative(path), copy}, out) != 0)
            return std::nullopt;
    } else {
        // debugfs's exit status is not checked; whether the dump produced the copy decides the
        // result.
        appliance::RunTool({"debugfs", "-R", "dump /" + Relative(path) + " " + copy, d->image}, out);
    }
    // The copy is read and then removed, so the result is whatever ReadHostFile gives for it.
    auto content = ReadHostFile(copy);
    unlink(copy.c_str());
    return content;
}

std::optional<std::string> VmAppliance::FileType(const std::string &device, const std::string &path) {
    const DiskImage *d = Find(device);
    if (!d || d->fat) return std::nullopt;
    std::string out;
    appliance::RunTool({"debugfs", "-R", "stat /" + Relative(path), d->image}, out);
    size_t at = out.find("Type: ");
    if (at == std::string::npos) return std::nullopt;
    // Six is the length of "Type: "; the word after it runs to the next space or newline, so
    // "Type: regular    Mode:" gives "regular".
    size_t end = out.find_first_of(" \n", at + 6);
    return out.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

std::string VmAppliance::CheckFileSystem(const std::string &device) {
    const DiskImage *d = Find(device);
    if (!d) return "no such disk";
    std::string out;
    int rc;
    if (d->fat) {
        // -n checks without writing to the image.
        rc = appliance::RunTool({"fsck.vfat", "-n", d->image}, out);
    } else {
        // e2fsck may replay a journal: only on a copy.
        const std::string copy = dir_ + "/.check.img";
        std::string ignored;
        // A sparse copy keeps large, mostly empty images cheap; the original is never touched.
        if (appliance::RunTool({"cp", "--sparse=always", d->image, copy}, ignored) != 0) return "cannot copy";
        rc = appliance::RunTool({"e2fsck", "-fn", copy}, out);
        unlink(copy.c_str());
    }
    // Any nonzero exit status, including e2fsck's codes for corrected errors, is reported with the
    // checker's output.
    return rc == 0 ? "clean" : "exit " + std::to_string(rc) + ": " + out;
}

VolumeCheck VmAppliance::BootCheck(const std::string &device) {
    VolumeCheck check;
    const DiskImage *d = Find(device);
    if (!d || d->fat) {
        check.preen = -1;
        check.output = "no ext2/ext4 disk " + device;
        return check;
    }
    // 0: nothing to do; 1 and 2: repaired by the preen; 4 and up: it stopped.
    check.preen = appliance::RunTool({"e2fsck", "-p", d->image}, check.output);
    if (check.preen >= 4) {
        // "Filesystem state: clean with errors": the kernel met an error on this file system.
        std::string header;
        appliance::RunTool({"dumpe2fs", "-h", d->image}, header);
        const size_t state = header.find("Filesystem state:");
        // "with errors" must appear on the same line as the state; with no newline after it, find
        // returns npos and the whole rest counts.
        if (state != std::string::npos && header.find("with errors", state) < header.find('\n', state))
            check.repair = appliance::RunTool({"e2fsck", "-fy", d->image}, check.output);
    }
    // The checkers name the image: the findings read the same on every machine without it.
    for (size_t at; (at = check.output.find(d->image)) != std::string::npos;) {
        const size_t end = check.output.find_first_not_of(": ", at + d->image.size());
        check.output.erase(at, (end == std::string::npos ? check.output.size() : end) - at);
    }
    return check;
}

}  // namespace vm
