// Helpers for the scenario tests of the version records, the gate, the
// pre-check and the capacity checks: version file texts, tmpfs volumes,
// system disk layouts and recording wrappers around the programs the
// updater runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance.h"

namespace gatetest {

constexpr const char kUnique[] = "orvo_x86_vs100";

/// An installed system's "/etc.defaults/VERSION".
inline std::string SysVersion(int major, int minor, int build, const std::string &product = "") {
    std::string text = "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" + std::to_string(minor) +
                       "\"\nbuildphase=\"0\"\nbuildnumber=\"" + std::to_string(build) + "\"\n";
    if (!product.empty()) text += "productversion=\"" + product + "\"\n";
    return text;
}

/// A patch's "VERSION".
inline std::string PatchVersion(int build, int64_t extractKiB = 100000, int64_t packageKiB = 1000,
                                const std::string &unique = kUnique, int major = 6, int minor = 2) {
    return "unique=\"" + unique + "\"\nmajorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" +
           std::to_string(minor) + "\"\nbuildphase=\"0\"\nproductversion=\"6.2\"\nbuildnumber=\"" +
           std::to_string(build) + "\"\nextractsize=\"" + std::to_string(extractKiB) + "\"\npackageextractsize=\"" +
           std::to_string(packageKiB) + "\"\nindexdbextractsize=\"0\"\nvelmhdpackimgextractsize=\"0\"\n";
}

/// Mounts a read-write tmpfs of exactly sizeKiB at path inside the appliance.
inline bool MountVolume(appliance::Appliance &app, const std::string &path, int64_t sizeKiB) {
    if (!app.MakeDirs(path)) return false;
    return app.Run({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=" + std::to_string(sizeKiB) + "k", "tmpfs", path})
               .exitCode == 0;
}

/// Replaces the program at path by a shell script; the original stays as path + ".real".
inline bool StandIn(appliance::Appliance &app, const std::string &path, const std::string &script) {
    if (app.Exists(path) && !app.Exists(path + ".real") && app.Run({"/bin/cp", "-a", path, path + ".real"}).exitCode != 0)
        return false;
    return app.WriteFile(path, "#!/bin/sh\n" + script, 0755);
}

/// Shell lines that take every free block of "/volume1" (a large file, then 1 KiB files
/// until none fits: ext4 keeps some blocks that only small writes get).
constexpr const char kFillVolume1[] =
    "cat /dev/zero > /volume1/lost+found/.full 2>/dev/null\n"
    "i=0; while [ $i -lt 100000 ] && dd if=/dev/zero of=/volume1/lost+found/.f$i bs=1024 count=1 conv=fsync "
    "2>/dev/null; do i=$((i+1)); done\n";

/// A system disk whose partition 1 has `sectors1` sectors (from sector 2048) and whose partition 3 starts at
/// `start3`; partition 1 holds an ext4 file system with `systemFiles` when given (an installed system).
inline appliance::DiskSpec SystemDisk(uint64_t sectors1, uint64_t start3,
                                      std::optional<std::vector<appliance::FileSpec>> systemFiles = std::nullopt) {
    appliance::DiskSpec disk;
    disk.partitions = {{2048, sectors1, 0xfd}, {2048 + sectors1, 8192, 0x82}, {start3, 2048, 0xfd}};
    disk.systemFiles = std::move(systemFiles);
    return disk;
}

/// The resizeable layout: partition 1 of 530082 sectors, partition 3 at `start3`.
inline appliance::DiskSpec ResizeableDisk(uint64_t start3 = 1333332,
                                          std::optional<std::vector<appliance::FileSpec>> systemFiles = std::nullopt) {
    return SystemDisk(530082, start3, std::move(systemFiles));
}

/// The files of an installed system whose "/etc.defaults/VERSION" is `version`.
inline std::vector<appliance::FileSpec> InstalledFiles(const std::string &version) {
    return {{"etc.defaults/VERSION", version}, {"etc.defaults/velminfo.conf", appliance::Config::DefaultInfo()}};
}

/// "/sbin/sfdisk" answering "-N1" and "-N3" with the given lines; records its arguments.
inline bool SfdiskStandIn(appliance::Appliance &app, const std::string &line1, const std::string &line3) {
    return StandIn(app, "/sbin/sfdisk",
                   "echo \"$@\" >> /tmp/sfdisk.calls\n"
                   "for a in \"$@\"; do case \"$a\" in\n"
                   "  -N1) printf '%s\\n' '" + line1 + "';;\n"
                   "  -N3) printf '%s\\n' '" + line3 + "';;\n"
                   "esac; done\n");
}

/// Wraps the appliance's "/sbin/sfdisk" (which reads the disk's real MBR) so that each call's arguments
/// are recorded in "/tmp/sfdisk.calls".
inline bool SfdiskRecorder(appliance::Appliance &app) {
    return StandIn(app, "/sbin/sfdisk", "echo \"$@\" >> /tmp/sfdisk.calls\nexec /sbin/sfdisk.real \"$@\"\n");
}

/// "/usr/bin/mount" recording each call as "<argument count>:<arguments>", then mounting for real.
inline bool MountRecorder(appliance::Appliance &app) {
    return StandIn(app, "/usr/bin/mount", "printf '%s:%s\\n' \"$#\" \"$*\" >> /tmp/mount.calls\nexec /usr/bin/mount.real \"$@\"\n");
}

/// "/usr/bin/umount" recording each call as "<argument count>:<arguments>", then unmounting for real.
inline bool UmountRecorder(appliance::Appliance &app) {
    return StandIn(app, "/usr/bin/umount", "printf '%s:%s\\n' \"$#\" \"$*\" >> /tmp/umount.calls\nexec /usr/bin/umount.real \"$@\"\n");
}

/// "/usr/bin/mount" recording each call as "<argument count>:<arguments>" and bind-mounting `source` instead of the device,
/// or failing with status 32 when source is empty.
inline bool MountStandIn(appliance::Appliance &app, const std::string &source) {
    std::string act = source.empty() ? "exit 32\n" : "exec /usr/bin/mount.real --bind '" + source + "' \"$2\"\n";
    return StandIn(app, "/usr/bin/mount", "printf '%s:%s\\n' \"$#\" \"$*\" >> /tmp/mount.calls\n" + act);
}

/// The message file holds exactly the "extramsg" line of `message`, or does not exist when nullopt.
inline void ExpectMessageFile(appliance::Appliance &app, const std::optional<std::string> &message) {
    std::optional<std::string> file = app.ReadFile("/tmp/update.message");
    if (message) {
        EXPECT_EQ(file.value_or("<missing>"), "extramsg=\"" + *message + "\"\n");
    } else {
        EXPECT_FALSE(file.has_value()) << *file;
    }
}

}  // namespace gatetest
