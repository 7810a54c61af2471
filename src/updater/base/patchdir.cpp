// The patch directory of a run: located from the program's own path and
// entered by the modes that work inside it.
#include "updater/base/patchdir.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "contract/paths.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/pathjoin.h"
#include "platform/fs/fs.h"

namespace {
constexpr const char kModule[] = "updater.c";

// The same path a change into dir and getcwd would give: every link and
// "." or ".." resolved. Left alone when dir does not resolve or is too long.
void MakeAbsolute(char (&dir)[kUpdtPatchDirSize]) {
    char resolved[PATH_MAX] = {};
    if (!realpath(dir, resolved) || strlen(resolved) >= sizeof dir) return;
    CopyInto(dir, resolved);
}
}  // namespace

void UPDTPatchDirLocate(const char *selfPath, const char *volume, char (&dir)[kUpdtPatchDirSize]) {
    CopyInto(dir, selfPath ? selfPath : "");
    char *slash = strrchr(dir, '/');
    if (!slash) {
        // A volume too long for the buffer locates no directory: "" cannot be entered.
        if (!PathJoin(dir, volume, UPDT_PATCH_DIR_NAME)) return;
    } else if (slash == dir) {
        dir[1] = '\0';  // a program in "/" lies in the root directory
    } else {
        *slash = '\0';
    }
    MakeAbsolute(dir);
}

bool UPDTPatchDirEnter(const char *dir) {
    if (chdir(dir) == 0) return true;
    int error = errno;
    VLOG("fail to chdir, errno = %d, %s", error, strerror(error));
    return false;
}

bool UPDTPatchDirEnter(const char *dir, char (&entered)[kUpdtPatchPathSize]) {
    if (!UPDTPatchDirEnter(dir)) return false;
    // Entered: when its absolute path cannot be read back, the working directory is it.
    if (!getcwd(entered, sizeof entered)) CopyInto(entered, ".");
    return true;
}

bool UPDTPatchFilePath(const char *patchDir, const char *name, char (&path)[kUpdtPatchPathSize]) {
    return PathJoin(path, patchDir, name);
}

bool UPDTPatchHolds(const char *patchDir, const char *name) {
    char path[kUpdtPatchPathSize];
    return UPDTPatchFilePath(patchDir, name, path) && VELMPathExists(path);
}
