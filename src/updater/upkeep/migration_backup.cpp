// The System Migration backup: the system patch files and their checksum lines
// copied to "/tmpRoot/.velm/patch" on the installed system partition.
#include "updater/upkeep/migration_backup.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>

#include "contract/paths.h"
#include "platform/boot/checksum.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/pathjoin.h"
#include "platform/fs/scratchdir.h"
#include "platform/proc/proc.h"
#include "updater/base/patchdir.h"
#include "updater/checks/capacityrules.h"
#include "updater/shell/rootmount.h"
#include "updater/shell/shell.h"
#include "updater/upkeep/system_patch_files.h"

namespace {
constexpr const char kModule[] = "updater.c";

constexpr int kMaxPatchFiles = 32;

// Warns when the system patch files do not fit on the system partition (the backup goes
// on); false only when the free space cannot be read.
bool CheckBackupSpace(const char *patchDir, char (*files)[UPDT_PATCH_FILE_ROW], int count) {
    struct statfs fs;
    if (statfs(UPDT_ROOT_MOUNT, &fs) != 0) {
        VLOG("failed to statfs %s", UPDT_ROOT_MOUNT);
        VLOG("not enough space for backup velm image.");
        return false;
    }
    int64_t remaining = UPDTSaturatingMul(static_cast<int64_t>(fs.f_bsize), static_cast<int64_t>(fs.f_bavail));
    for (int i = 0; i < count; ++i) {
        char path[kUpdtPatchPathSize];
        struct stat st;
        if (!UPDTPatchFilePath(patchDir, files[i], path) || stat(path, &st) != 0) {
            VLOG("can't stat file %s", files[i]);
            break;
        }
        remaining = UPDTSaturatingAdd(remaining, -UPDTSaturatingMul(512, static_cast<int64_t>(st.st_blocks)));
    }
    if (remaining < 0) VLOG("not enough space.");
    return true;
}

// A patch file name as an argument of cp: a leading '-' would be read as an option.
void FileArgument(const char *name, char (&buf)[UPDT_PATCH_FILE_ROW + 2]) {
    if (name[0] == '-')
        BoundedFormat(buf, sizeof buf, "./%s", name);
    else
        BoundedFormat(buf, sizeof buf, "%s", name);
}

// Copies one system patch file into the migration folder and appends its checksum line
// to the recovery list. false on failure (logged). Both commands name the file relative
// to the working directory, the patch directory.
bool BackupOneFile(const char *name, const char *dest, const char *recover) {
    char file[UPDT_PATCH_FILE_ROW + 2];
    FileArgument(name, file);
    if (VLIBCExecl("/bin/cp", VLIBC_FORK_FLAGS_AB, "-f", file, dest, static_cast<char *>(nullptr)) != 0) {
        VLOG("fail to backup image files. file(%s), to path(%s)", name, dest);
        return false;
    }
    char command[1024];
    // A name beginning with '-' is given to grep with "-e" so that it stays the pattern.
    bool built = name[0] == '-' ? UPDTShellFormat(command, "/bin/grep -i -e %s %s >> %s", name, VELM_CHECKSUM_LIST, recover)
                                : UPDTShellFormat(command, "/bin/grep -i %s %s >> %s", name, VELM_CHECKSUM_LIST, recover);
    // The error is grep's exit status (1: no line names the file), -1 when it did not run.
    int status = built ? UPDTShellRun(command).status() : -1;
    if (status != 0) {
        VLOG("failed to get checksum, file(%s), Error[%d]", name, status);
        return false;
    }
    return true;
}

// Steps after the mount: space check, fresh folder, copies, recovery list.
bool BackupIntoMountedRoot(const char *patchDir, char (*files)[UPDT_PATCH_FILE_ROW], int count) {
    char dest[1024];
    FormatInto(dest, "%s%s", UPDT_ROOT_MOUNT, UPDT_MIGRATION_DIR);
    if (!CheckBackupSpace(patchDir, files, count)) return false;

    char command[4096];
    if (!UPDTShellFormat(command, "/bin/rm -rf %s", dest)) return false;
    int status = UPDTShellRun(command).status();
    if (status != 0) VLOG("fail to clear velm boot folder (%s). WEXITSTATUS()=%d", dest, status);

    if (!UPDTShellFormat(command, "/bin/mkdir -p %s", dest)) return false;
    // "mkdir -p" succeeds on a folder that is there: its status alone tells (errno is the
    // parent's, never the child's).
    status = UPDTShellRun(command).status();
    if (status != 0) {
        VLOG("fail to create velm boot folder (%s). WEXITSTATUS()=%d", dest, status);
        VLOG("fail to make velm boot folder (%s).", dest);
        return false;
    }

    // The recovery list is assembled in the run's private scratch directory.
    ScratchScope scratch;
    char name[64], recover[256];
    FormatInto(name, "%s.recover", VELM_CHECKSUM_LIST);
    if (!VELMScratchPath(name, recover)) {
        VLOG("no scratch directory for %s [%m]", name);
        return false;
    }
    unlink(recover);

    // Every file must be copied with its checksum line: a partial folder would
    // migrate an incomplete system, so any failure fails the backup.
    for (int i = 0; i < count; ++i) {
        if (!BackupOneFile(files[i], dest, recover)) {
            VLOG("fail to back up image to %s", dest);
            return false;
        }
    }
    char listed[1024 + sizeof VELM_CHECKSUM_LIST + 1];
    if (!PathJoin(listed, dest, VELM_CHECKSUM_LIST) ||
        VLIBCExecl("/bin/cp", VLIBC_FORK_FLAGS_AB, "-af", recover, listed, static_cast<char *>(nullptr)) != 0) {
        VLOG("failed to update recover patch checksum");
        VLOG("fail to back up image to %s", dest);
        return false;
    }
    VLOG("successfully backup image for System Migration in path (%s).", dest);
    return true;
}
}  // namespace

bool UPDTBackupForMigration(const UPDT_RUN_CONTEXT &context) {
    char files[kMaxPatchFiles][UPDT_PATCH_FILE_ROW] = {};
    int count = 0;
    if (VELMSystemPatchFileGet(context.patchDir, files, sizeof files, &count) != 0) {
        VLOG("fail to get system patch file names");
        return false;
    }
    // "/tmpRoot" is released on every path, whatever the mount did.
    UPDTRootMountGuard root(context.networkInstall);
    if (!root.MountSystemPartition()) {
        VLOG("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        return false;
    }
    return BackupIntoMountedRoot(context.patchDir, files, count);
}
