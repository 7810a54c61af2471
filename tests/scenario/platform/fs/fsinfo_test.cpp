// Mount-table queries on real mounts inside the simulated appliance.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fixture.h"
#include "platform/fs/fs.h"

namespace {

// The system partition's ext4 at "/tmpRoot" is reported with type 2 and its device;
// a file system outside the type table at the same path is not mounted for the caller.
TEST_F(ApplianceTest, FSInfoOfTheRootPartitionAtTmpRoot) {
    appliance::DiskSpec disk;
    disk.partitions = {{2048, 16384, 0x83}};
    disk.systemFiles = std::vector<appliance::FileSpec>{{"etc.defaults/VERSION", "buildnumber=\"1\"\n"}};
    config.disk = disk;
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char *name;
        const char *source, *type;
        int found;
        const char *device;  // nullptr: not mounted
        int32_t typeCode;
    } cases[] = {
        {"ext4 system partition", "/dev/sda1", "ext4", 1, "/dev/sda1", 2},
        {"file system outside the table", "proc", "proc", 0, nullptr, 0},
        {"nothing mounted", nullptr, nullptr, 0, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        appliance::InsideResult r = app->RunInside([&c] {
            mkdir("/tmpRoot", 0755);
            if (c.source && mount(c.source, "/tmpRoot", c.type, 0, nullptr) != 0) {
                perror("mount");
                return 100;
            }
            FS_INFO *info = reinterpret_cast<FS_INFO *>(1);
            int found = FSInfoGet("/tmpRoot", &info);
            int rc = 0;
            if (found != c.found) rc = 101;
            else if (!c.device && info) rc = 102;
            else if (c.device && !info) rc = 103;
            else if (c.device) {
                printf("%s %d %lld %d\n", info->device, info->type, static_cast<long long>(info->total), info->access);
                if (strcmp(info->device, c.device) != 0 || info->type != c.typeCode) rc = 104;
                else if (strcmp(info->path, "/tmpRoot") != 0 || info->access != 1) rc = 105;
                // 8 MiB partition: the total is the file system's size less its metadata.
                else if (info->total <= 0 || info->total > 16384LL * 512 || info->available > info->total) rc = 106;
            }
            if (info != reinterpret_cast<FS_INFO *>(1)) free(info);
            if (c.source) umount("/tmpRoot");
            return rc;
        });
        ASSERT_TRUE(r.completed) << r.err;
        EXPECT_EQ(r.result, 0) << r.out << r.err;
    }
    // Every mount was undone.
    EXPECT_EQ(app->ReadFile("/proc/mounts").value_or("").find("/tmpRoot"), std::string::npos);
}

// The appliance's own volumes: the volume filter of the capacity checks lists the
// read-write volume mounts, each path gets its volume class, and the records of
// the mount table carry type, access and the exact free space.
TEST_F(ApplianceTest, VolumeFilterClassesAndSpaceOnTheAppliancesVolumes) {
    appliance::VolumeSpec v1;
    v1.sizeKiB = 8192;
    v1.freeKiB = 3000;
    appliance::VolumeSpec v2;
    v2.path = "/volume2";
    v2.sizeKiB = 4096;
    v2.readOnly = true;
    appliance::VolumeSpec usb;
    usb.path = "/volumeUSB1/usbshare";
    usb.sizeKiB = 4096;
    config.volumes = {v1, v2, usb};
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::InsideResult r = app->RunInside([] {
        UniqueStrList list(VLIBCListAlloc(512));
        const FS_PATH_FILTER filter = {"/volume", 1};
        if (!list || VELMFSPathEnum(&filter, StrListAddress(list)) != 0) return 100;
        FS_INFO **slots = nullptr;
        int mounted = FSInfoGetAll(list.get(), &slots);
        if (!slots) return 101;
        // One line per listed mount point: path, volume class and number, type, access.
        for (int i = 0; i < list.get()->count; ++i) {
            const char *path = VLIBCListGet(list.get(), i);
            VOLUME_PATH_INFO info{};
            int parsed = VELMVolumePathParse(path, &info);
            const FS_INFO *fs = slots[i];
            printf("%s %d %d/%d %d %d\n", path, parsed, info.volumeClass, info.volumeNumber, fs ? fs->type : -1,
                   fs ? fs->access : -1);
            free(slots[i]);
        }
        free(slots);
        FS_INFO *ro = nullptr;
        if (FSInfoGet("/volume2", &ro) != 1 || !ro) return 102;
        int roAccess = ro->access;
        free(ro);
        if (roAccess != 2) return 103;
        if (VELMFSGetFSAvailSize("/volume1") != 3000ull * 1024) return 104;
        return mounted;
    });
    ASSERT_TRUE(r.completed) << r.err;
    EXPECT_EQ(r.result, 2) << r.out << r.err;
    EXPECT_EQ(r.out,
              "/volume1 1 1/1 2 1\n"
              "/volumeUSB1/usbshare 1 4/1 2 1\n")
        << r.err;
}

}  // namespace
