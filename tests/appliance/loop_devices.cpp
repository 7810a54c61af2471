// Storage of the appliance: disk images in the first process's staging area,
// made with the host's mke2fs, mkfs.vfat and mtools, attached to loop devices
// (auto-clearing, held open by the first process) and reachable inside as
// block nodes: data volumes, boot and factory partitions, the system disk
// with a real MBR, its partitions, and "/dev/md0".
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "appliance.h"
#include "images.h"
#include "internal.h"

namespace appliance {
using namespace internal;

namespace {

// Image paths are seen from the first process's own mount namespace without the appliance's
// chroot: the staging area, not the appliance root.
std::string Image(const std::string &name) { return std::string(kImages) + "/" + name; }

// Strips every leading slash, so "/" and "" both become "" and the caller ends up at the
// partition's top directory.
std::string Relative(const std::string &path) {
    size_t start = path.find_first_not_of('/');
    return start == std::string::npos ? "" : path.substr(start);
}

/// Grows or shrinks a filler file until the file system at `mount` has exactly `freeKiB` available.
bool AdjustFree(const std::string &mount, uint64_t freeKiB) {
    std::string filler = mount + "/lost+found/.filler";
    MkdirP(mount + "/lost+found", 0700);
    int fd = open(filler.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return false;
    bool ok = false;
    // Each round measures again after its change, because the available count after a fallocate or
    // ftruncate need not move by exactly the amount asked. The loop gives up after 40 rounds
    // without an exact match.
    for (int round = 0; round < 40 && !ok; ++round) {
        syncfs(fd);
        struct statvfs vfs;
        struct stat st;
        if (statvfs(mount.c_str(), &vfs) != 0 || fstat(fd, &st) != 0) break;
        // f_bavail is what unprivileged writers may use; the product is rounded down to whole KiB.
        // Example: 250 free blocks of 4096 bytes give 1000 KiB.
        long long avail = static_cast<long long>(vfs.f_bavail * vfs.f_bsize / 1024);
        long long diff = avail - static_cast<long long>(freeKiB);
        if (diff == 0) {
            ok = true;
        } else if (diff > 0) {
            // Appends `diff` KiB at the filler's end. Example: 1000 KiB available and 600 wanted
            // give diff 400, so 400 KiB are allocated.
            if (fallocate(fd, 0, st.st_size, diff * 1024) != 0) break;
        } else {
            long long size = st.st_size + diff * 1024;
            if (size < 0) break;  // cannot free more than the filler holds
            if (ftruncate(fd, size) != 0) break;
        }
    }
    close(fd);
    return ok;
}

}  // namespace

// Runs without the chroot, so file arguments name files in the staging area. `output` gets the
// tool's output even when the tool fails, and a failure is also logged with its exit code.
bool Appliance::RunStaging(const std::vector<std::string> &argv, std::string *output) {
    ChildOutcome o = CallInside(pid_, false, [&](std::string &data) { return RunTool(argv, data); });
    if (output) *output = o.data;
    if (o.code != 0) fprintf(stderr, "appliance: %s failed (%d): %s\n", argv[0].c_str(), o.code, o.data.c_str());
    return o.code == 0;
}

// Builds "<name>.img" using the working directory "<name>.d". `offset` places the file system
// inside a larger image. A CallInside that could not fork reports -1, which also gives false.
bool Appliance::MakeExtImage(const std::string &name, const char *type, uint64_t sizeKiB,
                             const std::vector<FileSpec> &files, uint64_t offset) {
    return CallInside(pid_, false, [&](std::string &) {
               return appliance::MakeExtImage(Image(name + ".img"), Image(name + ".d"), type, sizeKiB, files, offset) ? 0
                                                                                                                   : 1;
           }).code == 0;
}

bool Appliance::MakeFatImage(const std::string &name, uint64_t sizeKiB, const std::vector<FileSpec> &files) {
    return CallInside(pid_, false, [&](std::string &) {
               return appliance::MakeFatImage(Image(name + ".img"), Image(name + ".d"), sizeKiB, files) ? 0 : 1;
           }).code == 0;
}

// Opens the image through /proc/PID/root to reach the first process's staging area from the
// fixture. `offset` and `size` limit the device to a window of the file; a size of 0 leaves it
// unlimited. Returns 0 on any failure.
dev_t Appliance::AttachLoop(const std::string &image, uint64_t offset, uint64_t size, bool readOnly) {
    std::string path = "/proc/" + std::to_string(pid_) + "/root" + Image(image);
    int file = open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    dev_t dev = 0;
    int loop = -1;
    // Another attach can take the free device between LOOP_CTL_GET_FREE and LOOP_CONFIGURE, so up
    // to 100 attempts are made.
    for (int attempt = 0; file >= 0 && ctl >= 0 && attempt < 100 && loop < 0; ++attempt) {
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0) break;
        std::string node = "/dev/loop" + std::to_string(n);
        loop = open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) {
            usleep(1000);
            continue;
        }
        loop_config cfg{};
        cfg.fd = static_cast<__u32>(file);
        cfg.info.lo_offset = offset;
        cfg.info.lo_sizelimit = size;
        // With autoclear the device is freed once its last descriptor closes. The first process
        // holds a descriptor after kCmdHold, so the fixture can close its own copies below.
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
        if (ioctl(loop, LOOP_CONFIGURE, &cfg) != 0) {  // taken by someone else meanwhile
            close(loop);
            loop = -1;
        }
    }
    struct stat st;
    if (loop >= 0 && fstat(loop, &st) == 0 && SendWithFd(control_, kCmdHold, loop)) {
        char ack = 0;
        // The device number is reported only once the first process has answered 'K' for the held
        // descriptor.
        if (read(control_, &ack, 1) == 1 && ack == 'K') dev = st.st_rdev;
    }
    if (loop >= 0) close(loop);
    if (ctl >= 0) close(ctl);
    if (file >= 0) close(file);
    if (!dev) fprintf(stderr, "appliance: cannot attach %s to a loop device\n", image.c_str());
    return dev;
}

// Works inside the appliance root. An old entry is removed first so mknod does not fail with
// EEXIST, and missing parent directories are made.
bool Appliance::MakeBlockNode(const std::string &path, dev_t dev) {
    return CallInside(pid_, true, [&](std::string &) {
               unlink(path.c_str());
               return MkdirP(Dirname(path), 0755) && mknod(path.c_str(), S_IFBLK | 0660, dev) == 0 ? 0 : 1;
           }).code == 0;
}

bool Appliance::MountVolume(const VolumeSpec &volume, dev_t dev) {
    // The node is named after the loop minor: minor 7 gives "/dev/loop7".
    std::string node = "/dev/loop" + std::to_string(minor(dev));
    if (!MakeBlockNode(node, dev)) return false;
    // The exit codes 1 to 4 tell which step failed, but only 0 counts as success. The read-only
    // remount comes after AdjustFree, which has to write the filler.
    return CallInside(pid_, true, [&](std::string &) {
               if (!MkdirP(volume.path, 0755)) return 1;
               if (mount(node.c_str(), volume.path.c_str(), "ext4", MS_NOATIME, "") != 0) return 2;
               if (volume.freeKiB && !AdjustFree(volume.path, *volume.freeKiB)) return 3;
               if (volume.readOnly &&
                   mount(nullptr, volume.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOATIME, nullptr) != 0)
                   return 4;
               return 0;
           }).code == 0;
}

// Volumes become images "volume0", "volume1" and so on in list order. When none is mounted at
// "/volume1", that path is still made as a plain directory.
bool Appliance::BuildStorage(const Config &config) {
    bool volume1 = false;
    for (size_t i = 0; i < config.volumes.size(); ++i) {
        const VolumeSpec &v = config.volumes[i];
        std::string name = "volume" + std::to_string(i);
        if (!MakeExtImage(name, "ext4", v.sizeKiB, v.files)) return false;
        dev_t dev = AttachLoop(name + ".img", 0, 0, false);
        if (!dev || !MountVolume(v, dev)) return false;
        volume1 |= v.path == "/volume1";
    }
    if (!volume1 && !MakeDirs("/volume1")) return false;
    if (config.bootPartition) {
        if (!MakeExtImage("boot", "ext2", config.bootPartition->sizeKiB, config.bootPartition->files)) return false;
        dev_t dev = AttachLoop("boot.img", 0, 0, false);
        if (!dev || !MakeBlockNode("/dev/velmboot2", dev)) return false;
    }
    if (config.factoryPartition) {
        if (!MakeFatImage("factory", config.factoryPartition->sizeKiB, config.factoryPartition->files)) return false;
        dev_t dev = AttachLoop("factory.img", 0, 0, false);
        if (!dev || !MakeBlockNode("/dev/velmboot1", dev)) return false;
    }
    if (config.disk) {
        const DiskSpec &disk = *config.disk;
        // MakeDiskImage writes the whole disk image with its partition table. With systemFiles the
        // first partition is then formatted in place: with 512-byte sectors, start 2048 and
        // 4194304 sectors give byte offset 1048576 and 2097152 KiB.
        bool made = CallInside(pid_, false, [&](std::string &) { return MakeDiskImage(Image("sda.img"), disk) ? 0 : 1; }).code == 0;
        if (!made) return false;
        if (disk.systemFiles && !disk.partitions.empty() &&
            !MakeExtImage("sda", "ext4", disk.partitions[0].sectors / 2, *disk.systemFiles,
                          disk.partitions[0].start * 512))
            return false;
        dev_t whole = AttachLoop("sda.img", 0, 0, false);
        if (!whole || !MakeBlockNode("/dev/sda", whole)) return false;
        for (size_t i = 0; i < disk.partitions.size(); ++i) {
            const DiskPartition &p = disk.partitions[i];
            // Each partition gets its own loop device windowed by byte offset and size over the
            // same image; partition i becomes "/dev/sda<i+1>".
            dev_t dev = AttachLoop("sda.img", p.start * 512, p.sectors * 512, false);
            if (!dev || !MakeBlockNode("/dev/sda" + std::to_string(i + 1), dev)) return false;
        }
    }
    if (config.md0KiB) {
        if (config.md0Files) {
            if (!MakeExtImage("md0", "ext4", *config.md0KiB, *config.md0Files)) return false;
        } else if (!RunStaging({"truncate", "-s", std::to_string(*config.md0KiB) + "K", Image("md0.img")})) {
            return false;
        }
        dev_t dev = AttachLoop("md0.img", 0, 0, false);
        if (!dev || !MakeBlockNode("/dev/md0", dev)) return false;
    }
    return true;
}

std::optional<std::vector<std::string>> Appliance::ListPartition(const std::string &device, const std::string &dir) {
    ChildOutcome o = CallInside(pid_, true, [&](std::string &data) {
        // A private mount namespace keeps this look invisible to the appliance.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 1;
        MkdirP("/mnt", 0755);
        // ext4 is tried first; when that mount fails, the device is read as FAT with mtools. `ls
        // -1A` leaves out "." and "..".
        if (mount(device.c_str(), "/mnt", "ext4", MS_RDONLY, "") == 0) {
            std::string out;
            int rc = RunTool({"/bin/ls", "-1A", "/mnt/" + Relative(dir)}, out);
            data = out;
            return rc;
        }
        std::string out;
        int rc = RunTool({"mdir", "-b", "-i", device, "::/" + Relative(dir)}, out);
        // "::/dir/name" per line; keep the names.
        for (size_t pos = 0; pos < out.size();) {
            size_t end = out.find('\n', pos);
            if (end == std::string::npos) end = out.size();
            std::string line = out.substr(pos, end - pos);
            while (!line.empty() && (line.back() == '/' || line.back() == '\r')) line.pop_back();
            size_t slash = line.rfind('/');
            if (!line.empty()) data += line.substr(slash == std::string::npos ? 0 : slash + 1) + "\n";
            pos = end + 1;
        }
        return rc;
    });
    if (o.code != 0) return std::nullopt;
    std::vector<std::string> names;
    for (size_t pos = 0; pos < o.data.size();) {
        size_t end = o.data.find('\n', pos);
        if (end == std::string::npos) end = o.data.size();
        // Empty lines are dropped.
        if (end > pos) names.push_back(o.data.substr(pos, end - pos));
        pos = end + 1;
    }
    // Sorting makes the ext4 and FAT listings come out in the same order for the same names.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> Appliance::ReadPartitionFile(const std::string &device, const std::string &path) {
    ChildOutcome o = CallInside(pid_, true, [&](std::string &data) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 1;
        MkdirP("/mnt", 0755);
        // An ext4 partition is mounted; a FAT one is read with mtools into a scratch tmpfs.
        std::string at = "/mnt/" + Relative(path);
        // A FAT device cannot be mounted here, so mcopy copies the file into a tmpfs put over
        // /mnt, without asking before it overwrites, and that copy is read.
        if (mount(device.c_str(), "/mnt", "ext4", MS_RDONLY, "") != 0) {
            std::string ignored;
            if (mount("scratch", "/mnt", "tmpfs", 0, "") != 0) return 1;
            if (RunTool({"mcopy", "-n", "-o", "-i", device, "::/" + Relative(path), "/mnt/.read"}, ignored) != 0) return 1;
            at = "/mnt/.read";
        }
        std::optional<std::string> read = ReadPath(at);
        if (!read) return 1;
        data = std::move(*read);
        return 0;
    });
    if (o.code != 0) return std::nullopt;
    return o.data;
}

bool Appliance::SetAvailableKiB(const std::string &mount, uint64_t kib) {
    return CallInside(pid_, true, [&](std::string &) { return AdjustFree(mount, kib) ? 0 : 1; }).code == 0;
}

// The KiB count comes back from the child as decimal text; -1 when statvfs fails inside.
long long Appliance::AvailableKiB(const std::string &path) {
    ChildOutcome o = CallInside(pid_, true, [&](std::string &data) {
        struct statvfs vfs;
        if (statvfs(path.c_str(), &vfs) != 0) return 1;
        data = std::to_string(vfs.f_bavail * vfs.f_bsize / 1024);
        return 0;
    });
    return o.code == 0 ? std::stoll(o.data) : -1;
}

}  // namespace appliance
