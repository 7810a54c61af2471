#include <cstring>

#include "platform/core/unique.h"
#include "platform/hw/hw.h"
#include "platform/proc/proc.h"

namespace {
[[maybe_unused]] constexpr const char kModule[] = "hw_version_get.c";
}  // namespace

int VELMHwVersionGet(char *buf, int size) {
    if (!buf || size < 1) return -1;
    UniqueFile f(fopen("/proc/sys/kernel/velm_hw_version", "re"));
    if (!f) return -1;
    memset(buf, 0, static_cast<size_t>(size));
    if (!VLIBCProcFgets(buf, size, f.get())) return -1;
    // Callers compare a prefix; the build suffix "-j..." is not part of the version.
    if (char *cut = strstr(buf, "-j")) *cut = '\0';
    return 0;
}
