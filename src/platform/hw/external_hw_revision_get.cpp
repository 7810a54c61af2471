/*
 * Copies the first line of the kernel's hardware revision file into the caller's buffer, trimmed
 * of surrounding blanks and quotes.
 */
#include <cstring>

#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/hw/hw.h"
#include "platform/keyvalue/keyvalue.h"
#include "platform/proc/proc.h"

namespace {
constexpr const char kModule[] = "external_hw_revision_get.c";
constexpr const char kRevisionFile[] = "/proc/sys/kernel/velm_hw_revision";
}  // namespace

int VELMHwRevisionGet(char *buf, int size) {
    if (!buf || size < 1) {
        VLOG("parameter error.");
        return -1;
    }
    UniqueFile f(fopen(kRevisionFile, "re"));
    if (!f) {
        VLOG("can't open %s.", kRevisionFile);
        return -1;
    }
    // The buffer is zeroed first, so that an empty file leaves it as "" with a success result.
    memset(buf, 0, static_cast<size_t>(size));
    if (!VLIBCProcFgets(buf, size, f.get())) {
        VLOG("file is empty, assuming the first revision.");
        return 0;
    }
    // A trim failure is an error even though a line was read.
    if (VLIBCStrTrimSpace(buf, nullptr) < 0) {
        VLOG("VLIBCStrTrimSpace() failed!");
        return -1;
    }
    return 0;
}
