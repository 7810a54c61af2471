// Mount-table queries on real mounts inside the simulated appliance.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fixture.h"
#include "fs.h"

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

}  // namespace
