// The identity check of a small update: instead of the analysis, only the
// patch's "unique" value is compared with the running system's.
#include "updater/checks/identity.h"

#include <cstring>

#include "contract/paths.h"
#include "platform/core/log.h"
#include "platform/keyvalue/keyvalue.h"
#include "updater/base/patchdir.h"
#include "updater/checks/versioninfo.h"

namespace {
constexpr const char kModule[] = "updater.c";
constexpr size_t kUniqueLength = 128;

bool IdentityMatches(const char *patchDir) {
    SYSTEM_VERSION_INFO sys = {};
    UPDT_EXIT error = UPDT_EXIT::Success;
    if (UPDTGetSysVersionInfo("/", &sys, &error) != 0) return false;

    char path[kUpdtPatchPathSize] = {};
    if (!UPDTPatchFilePath(patchDir, UPDT_PATCH_VERSION, path) || !UPDTPatchVersionFileUsable(path)) {
        VLOG("the file [%s] is not exist", path);
        return false;
    }
    char unique[kUniqueLength + 1] = {};
    // Missing (0), too long for the buffer (-1) or empty (1: the terminator only).
    if (VLIBCFileGetKeyValue(path, "unique", unique, sizeof unique, 0) <= 1) {
        VLOG("Fail to Read Patch Unique");
        return false;
    }
    return UPDTUniqueMatches(sys.unique, unique);
}
}  // namespace

bool UPDTUniqueMatches(const char *systemUnique, const char *patchUnique) {
    if (strncmp(systemUnique, patchUnique, kUniqueLength) == 0) return true;
    VLOG("Org Unique = [%s], New Unique=[%s]", systemUnique, patchUnique);
    return false;
}

bool UPDTSmallUpdateIdentityCheck(const char *patchDir) {
    if (IdentityMatches(patchDir)) return true;
    VLOG("fail to analyze smallupdate Unique");
    return false;
}
