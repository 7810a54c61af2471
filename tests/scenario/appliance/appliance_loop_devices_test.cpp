// Storage of the simulated appliance: volumes, boot partitions, system disk, md0.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fixture.h"

namespace {

using appliance::FileSpec;

// Sets up three volumes: a read-write one with 5000 of 8192 KiB free, a read-only one, and one
// mounted at a nested path.
TEST_F(ApplianceTest, VolumesAreMountedExt4WithExactFreeSpace) {
    appliance::VolumeSpec v1;
    v1.sizeKiB = 8192;
    v1.freeKiB = 5000;
    v1.files = {{"upd@te/VERSION", "x=1\n"}};
    appliance::VolumeSpec v2;
    v2.path = "/volume2";
    v2.sizeKiB = 4096;
    v2.readOnly = true;
    v2.files = {{"kept", "ro"}};
    appliance::VolumeSpec usb;
    usb.path = "/volumeUSB1/usbshare1-1";
    usb.sizeKiB = 4096;
    config.volumes = {v1, v2, usb};
    ASSERT_NO_FATAL_FAILURE(Start());

    // Free space starts at exactly the requested KiB count.
    EXPECT_EQ(app->AvailableKiB("/volume1"), 5000);
    // Adjustable afterwards, both ways, to the KiB.
    for (uint64_t kib : {1234u, 4321u, 1u}) {
        EXPECT_TRUE(app->SetAvailableKiB("/volume1", kib)) << kib;
        EXPECT_EQ(app->AvailableKiB("/volume1"), static_cast<long long>(kib));
    }
    // 9000 KiB is more than the 8192 KiB volume holds, so the request is refused.
    EXPECT_FALSE(app->SetAvailableKiB("/volume1", 9000)) << "more than the volume holds";
    EXPECT_EQ(app->ReadFile("/volume1/upd@te/VERSION").value_or(""), "x=1\n");
    EXPECT_EQ(app->ReadFile("/volume2/kept").value_or(""), "ro");
    std::string mounts = app->ReadFile("/proc/mounts").value_or("");
    // Each pattern starts with a space and covers the mount point, the type and the start of the
    // options, so it matches the fields of one /proc/mounts line and not a longer path.
    for (const char *point : {" /volume1 ext4 rw", " /volume2 ext4 ro", " /volumeUSB1/usbshare1-1 ext4 rw"})
        EXPECT_NE(mounts.find(point), std::string::npos) << point << "\n" << mounts;
    // Writing to the read-only volume must fail, which shows as a non-zero shell exit code.
    appliance::RunResult w = app->Run({"/bin/sh", "-c", "echo > /volume2/new"});
    EXPECT_NE(w.exitCode, 0);
}

TEST_F(ApplianceTest, BootPartitionsHoldGivenFiles) {
    config.bootPartition = appliance::PartitionSpec{8192, {{"zImage", "kernel"}, {"sub/rd.gz", "ramdisk"}}};
    config.factoryPartition = appliance::PartitionSpec{4096, {{"grub_cksum.velm", "g"}, {"EFI/BOOT/x.efi", "efi"}}};
    ASSERT_NO_FATAL_FAILURE(Start());
    // velmboot2 holds the boot partition's files and velmboot1 the factory partition's, as the
    // reads below confirm.
    auto boot = app->Stat("/dev/velmboot2");
    ASSERT_TRUE(boot.has_value());
    EXPECT_TRUE(S_ISBLK(boot->st_mode));
    EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot2", "zImage").value_or("?"), "kernel");
    EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot2", "sub/rd.gz").value_or("?"), "ramdisk");
    EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot1", "grub_cksum.velm").value_or("?"), "g");
    EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot1", "EFI/BOOT/x.efi").value_or("?"), "efi");
    // The listing shows top-level names only: EFI appears, but the nested x.efi does not.
    auto names = app->ListPartition("/dev/velmboot1");
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, (std::vector<std::string>{"EFI", "grub_cksum.velm"}));
    // The ext2 partition mounts by type ext2; the FAT one does not (there is no FAT driver).
    appliance::InsideResult r = app->RunInside([] {
        mkdir("/tmp/bootmnt", 0777);
        // Result 1 means ext2 would not mount and 2 means the FAT partition mounted as ext2; 0 is
        // a pass. The first mount is undone so the mount point can be reused.
        if (mount("/dev/velmboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr) != 0) return 1;
        umount("/tmp/bootmnt");
        return mount("/dev/velmboot1", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr) == 0 ? 2 : 0;
    });
    EXPECT_EQ(r.result, 0);
}

TEST_F(ApplianceTest, SystemDiskHasPartitionTableAndPartitions) {
    appliance::DiskSpec disk;
    // Partitions are {start, count, type} in 512-byte sectors, as the size checks confirm: sda1 is
    // 16384 * 512 bytes. The disk's 30720 sectors are 22528 + 8192, so it ends where the last
    // partition ends.
    disk.partitions = {{2048, 16384, 0x83}, {18432, 4096, 0x82}, {22528, 8192, 0xfd}};
    disk.systemFiles = std::vector<FileSpec>{{"etc.defaults/VERSION", "buildnumber=\"42\"\n"}};
    config.disk = disk;
    config.md0KiB = 3072;
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::InsideResult r = app->RunInside([] {
        auto size = [](const char *dev) -> unsigned long long {
            int fd = open(dev, O_RDONLY);
            unsigned long long bytes = 0;
            if (fd < 0 || ioctl(fd, BLKGETSIZE64, &bytes) != 0) bytes = 0;
            close(fd);
            return bytes;
        };
        // Each failed check returns its own code, so r.result identifies the step. The lambda
        // reports 0 bytes when a device cannot be opened or sized.
        if (size("/dev/md0") != 3072ull * 1024) return 1;
        if (size("/dev/sda") != 30720ull * 512) return 2;
        if (size("/dev/sda1") != 16384ull * 512 || size("/dev/sda3") != 8192ull * 512) return 3;
        unsigned char mbr[512];
        int fd = open("/dev/sda", O_RDONLY);
        if (fd < 0 || pread(fd, mbr, sizeof mbr, 0) != 512) return 4;
        close(fd);
        // Uses the standard MBR layout: 0x55 0xAA at bytes 510–511 and 16-byte entries from 0x1BE.
        // The third entry starts at offset 32, with its type at +4 and its little-endian start
        // sector at +8 (bytes 40–42); three bytes are enough for 22528.
        if (mbr[510] != 0x55 || mbr[511] != 0xAA || mbr[0x1BE + 32 + 4] != 0xfd) return 5;
        unsigned start3 = mbr[0x1BE + 40] | mbr[0x1BE + 41] << 8 | mbr[0x1BE + 42] << 16;
        if (start3 != 22528) return 6;
        mkdir("/tmpRoot", 0755);
        if (mount("/dev/sda1", "/tmpRoot", "ext4", 0, nullptr) != 0) return 7;
        fd = open("/tmpRoot/etc.defaults/VERSION", O_RDONLY);
        // Zero-filled, and read() fills at most 63 bytes, so strcmp always finds a terminator.
        char buf[64] = {};
        ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
        return n > 0 && std::strcmp(buf, "buildnumber=\"42\"\n") == 0 ? 0 : 8;
    });
    EXPECT_TRUE(r.completed) << r.err;
    EXPECT_EQ(r.result, 0);
}

}  // namespace
