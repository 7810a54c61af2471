#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/hw/hw.h"

namespace {
constexpr const char kModule[] = "disk_sys_device_path_get.c";
}  // namespace

int VELMDiskSysDevicePathGet(char *buf, int size) {
    bool raid = VELMConfSupportRaid();
    // A negative size would read as a huge buffer: refused like size 0.
    if (!buf || size <= 0) {
        VLOG("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    if (raid) {
        BoundedFormat(buf, static_cast<size_t>(size), "%s", "/dev/md0");
    } else {
        BoundedFormat(buf, static_cast<size_t>(size), "%s/%sa1", "/dev", "sd");
    }
    return 0;
}
