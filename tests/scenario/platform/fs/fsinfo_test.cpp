// Mount-table queries on real mounts inside the simulated appliance.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

#include "fixture.h"
#include "inside_value.h"
#include "platform/fs/fs.h"

namespace {

// A listed mount point: its path, whether it parsed as a volume path, its volume
// class and number, and its record's type and access (-1 without a record).
struct Listed {
    char path[64];
    int parsed;
    int volumeClass;
    int volumeNumber;
    int type;
    int access;
    bool operator==(const Listed &) const = default;
};

[[maybe_unused]] void PrintTo(const Listed &l, std::ostream *os) {
    *os << "{" << l.path << " parsed " << l.parsed << " " << l.volumeClass << "/" << l.volumeNumber << " type "
        << l.type << " access " << l.access << "}";
}

// What the volume queries gave back: the listed mount points and a result (the
// number of mounts, or the code of the step that failed; 105: too many listed).
struct Volumes {
    static constexpr int kCapacity = 8;
    int result = 0;
    int count = 0;
    Listed listed[kCapacity] = {};

    void Add(const char *path, Listed l) {
        if (count == kCapacity) {
            result = 105;
            return;
        }
        snprintf(l.path, sizeof l.path, "%s", path);
        listed[count++] = l;
    }
    // The record, ending with `code` unless a listing already overflowed.
    Volumes End(int code) {
        if (result == 0) result = code;
        return *this;
    }
};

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
    std::optional<Volumes> v = Inside(*app, [] {
        Volumes got;
        UniqueStrList list(VLIBCListAlloc(512));
        const FS_PATH_FILTER filter = {"/volume", 1};
        if (!list || VELMFSPathEnum(&filter, StrListAddress(list)) != 0) return got.End(100);
        FS_INFO **slots = nullptr;
        int mounted = FSInfoGetAll(list.get(), &slots);
        if (!slots) return got.End(101);
        for (int i = 0; i < list.get()->count; ++i) {
            const char *path = VLIBCListGet(list.get(), i);
            VOLUME_PATH_INFO info{};
            int parsed = VELMVolumePathParse(path, &info);
            const FS_INFO *fs = slots[i];
            got.Add(path, Listed{{}, parsed, info.volumeClass, info.volumeNumber, fs ? fs->type : -1, fs ? fs->access : -1});
            free(slots[i]);
        }
        free(slots);
        FS_INFO *ro = nullptr;
        if (FSInfoGet("/volume2", &ro) != 1 || !ro) return got.End(102);
        int roAccess = ro->access;
        free(ro);
        if (roAccess != 2) return got.End(103);
        if (VELMFSGetFSAvailSize("/volume1") != 3000ull * 1024) return got.End(104);
        return got.End(mounted);
    });
    ASSERT_TRUE(v);
    EXPECT_EQ(v->result, 2);
    EXPECT_EQ(std::vector<Listed>(v->listed, v->listed + v->count),
              (std::vector<Listed>{{"/volume1", 1, 1, 1, 2, 1}, {"/volumeUSB1/usbshare", 1, 4, 1, 2, 1}}));
}

}  // namespace
