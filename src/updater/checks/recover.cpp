/*
 * Verifies the recovery patch at the recovery root (empty when NULL) joined with the migration
 * directory, and maps a verify result of 0 to Success and anything else to a logged Failed.
 */
#include "updater/checks/recover.h"

#include "contract/paths.h"
#include "platform/boot/checksum.h"
#include "platform/core/format.h"
#include "platform/core/log.h"

namespace {
constexpr const char kModule[] = "updater.c";
}

UPDT_EXIT UPDTRecoverPatchCheck(const char *recoveryRoot) {
    char path[1024];
    FormatInto(path, "%s%s", recoveryRoot ? recoveryRoot : "", UPDT_MIGRATION_DIR);
    if (VELMBootVerifyPatch(path) == 0) return UPDT_EXIT::Success;
    VLOG("fail to verify recover patch at %s", path);
    return UPDT_EXIT::Failed;
}
