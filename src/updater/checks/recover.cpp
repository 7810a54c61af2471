#include "checksum.h"
#include "format.h"
#include "log.h"
#include "modes.h"

namespace {
constexpr const char kModule[] = "updater.c";
}

int UPDTRecoverPatchCheck(const char *recoveryRoot) {
    char path[1024];
    FormatInto(path, "%s/.velm/patch", recoveryRoot ? recoveryRoot : "");
    if (VELMBootVerifyPatch(path) == 0) return 0;
    VLOG("fail to verify recover patch at %s", path);
    return -1;
}
