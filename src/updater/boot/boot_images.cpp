// The boot images of the flash step: the run's working table, the backup of the
// old images into "velmb@ckup" on the volume (complete, flushed and marked complete
// before the first overwrite), the install of the patch's images with the
// partition's new checksum list, and the restore from a complete backup. What
// the install and the restore wrote is flushed to the boot device before they
// report success, the files before the list that describes them.
// Every operation expects the boot partition mounted at "/tmp/bootmnt"; the program
// reads the patch's files by their path in the run's patch directory, and the shell
// commands that name them run with the patch directory as the working directory.
#include "updater/boot/boot_images.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "contract/paths.h"
#include "platform/boot/bootlock.h"
#include "platform/boot/checksum_list.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/pathjoin.h"
#include "platform/core/unique.h"
#include "platform/fs/fs.h"
#include "platform/fs/scratchdir.h"
#include "updater/base/patchdir.h"
#include "updater/boot/bootbackup.h"
#include "updater/checks/versioninfo.h"
#include "updater/shell/shell.h"

namespace {
constexpr const char kModule[] = "updater.c";

constexpr size_t kBufferSize = 4096;

// Rows that the install removes from the partition instead of copying them.
bool IsRemovalRow(const BOOT_PATCH_ENTRY &row, bool emmcBoot) {
    if (strcmp(row.patchName, UPDT_PATCH_PROGRAM) == 0 || strcmp(row.patchName, UPDT_PATCH_VERSION) == 0) return true;
    return strcmp(row.patchName, UPDT_ROOT_IMAGE) == 0 && !emmcBoot;
}

// Appends to `scratch` every line of the patch's list whose file name field is `from` (or already `to`),
// with that field changed to `to`: the row whose file is named differently on the
// partition gets a line that describes the partition's file. The list passes through a
// fixed block and is cut into the lines the verifier reads (pieces of at most 511
// characters, fields cut to their widths), so a list of any length takes the same
// little memory. False when no line was found or a file cannot be read or written (the
// caller logs it with the names).
bool AppendRenamedLines(const char *list, const char *from, const char *to, const char *scratch) {
    static constexpr size_t kNameFieldWidths[3] = {15, 15, 255};
    UniqueFile in(fopen(list, "re"));
    if (!in) return false;
    UniqueFile out;  // opened at the first line found
    char block[64 * 1024];
    size_t start = 0, have = 0;
    bool end = false;
    std::string line;
    for (;;) {
        // Keep at least one whole piece in the block until the list ends.
        if (!end && have - start < checksum_list::kPieceMax) {
            memmove(block, block + start, have - start);
            have -= start;
            start = 0;
            size_t n = fread(block + have, 1, sizeof block - have, in.get());
            if (ferror(in.get())) return false;
            have += n;
            end = n == 0;
        }
        if (start == have) break;
        std::string_view rest(block + start, have - start);
        std::string_view piece = rest.substr(0, checksum_list::NextPieceLength(rest));
        start += piece.size();
        // Only a line that holds one of the names can name it; the others pass unparsed.
        if (piece.find(from) == std::string_view::npos && piece.find(to) == std::string_view::npos) continue;
        // The name is the third field; a list may name the file by its patch name or
        // already by its partition name.
        std::string_view fields[3];
        if (!checksum_list::SplitFields(piece, kNameFieldWidths, 3, fields)) continue;
        if (fields[2] != from && fields[2] != to) continue;
        line.assign(piece.substr(0, static_cast<size_t>(fields[2].data() - piece.data())));
        line += to;
        line.append(fields[2].data() + fields[2].size(), piece.data() + piece.size());
        if (line.back() != '\n') line += '\n';
        if (!out) out.reset(fopen(scratch, "ae"));
        if (!out || fwrite(line.data(), 1, line.size(), out.get()) != line.size()) return false;
    }
    return out && fclose(out.release()) == 0;
}

// The partition's new checksum list while it is assembled ("checksum.velm.tmp"), in the
// run's private scratch directory. False when that cannot be had.
bool ScratchList(char (&path)[kBufferSize]) {
    char name[64];
    FormatInto(name, "%s.tmp", VELM_CHECKSUM_LIST);
    if (VELMScratchPath(name, path)) return true;
    VLOG("no scratch directory for %s [%m]", name);
    return false;
}

// Appends the patch's checksum line(s) of the row to the scratch list. False on failure,
// which the caller logs with `command` (the command line, or what was looked for).
bool SelectChecksumLines(const char *patchDir, const BOOT_PATCH_ENTRY &row, char (&command)[kBufferSize]) {
    char scratch[kBufferSize];
    if (!ScratchList(scratch)) return false;
    if (strcmp(row.partName, row.patchName) == 0)
        return UPDTShellRunFormat(command, "/bin/grep -i %s %s >> %s", row.partName, VELM_CHECKSUM_LIST, scratch).ok();
    FormatInto(command, "%s: %s as %s", VELM_CHECKSUM_LIST, row.patchName, row.partName);
    char list[kUpdtPatchPathSize];
    if (!UPDTPatchFilePath(patchDir, VELM_CHECKSUM_LIST, list)) return false;
    return AppendRenamedLines(list, row.patchName, row.partName, scratch);
}

// Installs one row: removal, or checksum line selection and copy. False after logging a failure.
bool InstallRow(const BOOT_PATCH_ENTRY &row, const UPDT_RUN_CONTEXT &context) {
    char command[kBufferSize];
    int status;
    if (IsRemovalRow(row, context.emmcBoot)) {
        VLOG("file [%s/%s] is being removed", VELM_BOOT_MOUNT_POINT, row.patchName);
        status = UPDTShellRunFormat(command, "/bin/rm -f %s/%s", VELM_BOOT_MOUNT_POINT, row.patchName).status();
    } else {
        if (!context.smallUpdate) {
            if (!SelectChecksumLines(context.patchDir, row, command)) {
                VLOG("Fail to get checksum. [%s]", command);
                return false;
            }
            VLOG("checksum generated by [%s]", command);
        }
        // The file lands under its partition name, which the partition's list describes.
        VLOG("file [%s] is being copied to [%s]", row.patchName, VELM_BOOT_MOUNT_POINT);
        status = UPDTShellRunFormat(command, "/bin/cp -f %s %s/%s", row.patchName, VELM_BOOT_MOUNT_POINT, row.partName).status();
    }
    if (status != 0) {
        VLOG("fail to install patch.");
        return false;
    }
    VLOG("file [%s/%s] process done.", VELM_BOOT_MOUNT_POINT, row.patchName);
    return true;
}

// Reads both version records as a sanity check of the running system and the patch;
// the exit code of the record that cannot be read (logged), or Success.
UPDT_EXIT ReadVersionRecords(const char *patchDir) {
    SYSTEM_VERSION_INFO sys{};
    PATCH_VERSION_INFO patch{};
    UPDT_EXIT error = UPDT_EXIT::Failed;
    if (UPDTGetSysVersionInfo("/", &sys, &error) != 0) {
        VLOG("Failed to get sys (/) info");
        return error;
    }
    error = UPDT_EXIT::Failed;
    if (UPDTGetPatchVersionInfo(patchDir, &patch, &error) != 0) {
        VLOG("Failed to get patch (%s) info", patchDir);
        return error;
    }
    return UPDT_EXIT::Success;
}

bool IsDirectory(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs "/bin/sync". False after logging the failure.
bool SyncAll() {
    char command[kBufferSize];
    if (UPDT_SHELL_RESULT synced = UPDTShellRunFormat(command, "/bin/sync"); !synced.ok()) {
        VLOG("Cmd [%s] fail, ret = %d", command, synced.statusWord());
        return false;
    }
    return true;
}

// Puts the saved copies of `record` and the folder's entries on the device, before the
// record marks the backup complete. False after logging the first failure.
bool FlushSavedRows(const char *dir, const BOOT_BACKUP_RECORD &record) {
    char path[2 * kBufferSize];
    for (const auto &[name, saved] : record.rows) {
        if (saved && (!PathJoin(path, dir, name.c_str()) || !VELMPathFlush(path))) {
            VLOG("fail to backup images. cannot flush [%s]", path);
            return false;
        }
    }
    if (VELMPathFlush(dir)) return true;
    VLOG("fail to backup images. cannot flush [%s]", dir);
    return false;
}

// Takes a backup folder out of use: its completion record goes first, so that a
// crash during the removal leaves an incomplete folder, never a wrong complete one. False
// when the record or the folder stays (the caller logs it).
bool DiscardBackup(const char *dir) {
    if (!IsDirectory(dir)) return true;
    char command[kBufferSize];
    return UPDTBootBackupRecordRemove(dir) && UPDTShellRunFormat(command, "/bin/rm -rf %s", dir).ok();
}

// Saves the present rows that `record` does not cover yet into dir: a file absent from
// the partition is recorded as absent. The copies are synced and flushed, then the record is
// written in full. False after logging a failed copy, sync, flush or record (the record
// then stays as it was).
bool SaveRows(const char *volume, const BOOT_PATCH_ENTRY *table, int count, const char *dir, BOOT_BACKUP_RECORD record) {
    for (int i = 0; i < count; ++i) {
        const BOOT_PATCH_ENTRY &row = table[i];
        if (!row.present || record.rows.count(row.partName)) continue;
        char path[kBufferSize];
        if (!PathJoin(path, VELM_BOOT_MOUNT_POINT, row.partName)) {
            VLOG("fail to backup images. no path for [%s]", row.partName);
            return false;
        }
        struct stat st;
        if (lstat(path, &st) != 0 && errno == ENOENT) {
            record.rows[row.partName] = false;
            continue;
        }
        char command[kBufferSize];
        if (!UPDTShellRunFormat(command, "/bin/cp -f %s/%s %s/%s", VELM_BOOT_MOUNT_POINT, row.partName, volume, UPDT_BACKUP_DIR).ok()) {
            VLOG("fail to backup images. %s", command);
            return false;
        }
        record.rows[row.partName] = true;
    }
    if (!SyncAll() || !FlushSavedRows(dir, record)) return false;
    if (!UPDTBootBackupRecordWrite(dir, record)) {
        VLOG("fail to backup images. cannot mark [%s] complete", dir);
        return false;
    }
    return true;
}

// Restores one present row from the complete backup: a saved file is copied back, a
// file that was absent is removed if the install created it. False on failure: the copy's
// and the removal's results are logged here, the row by the caller.
bool RestoreRow(const char *volume, const BOOT_PATCH_ENTRY &row, const BOOT_BACKUP_RECORD &record) {
    char source[2 * kBufferSize];
    char target[kBufferSize];
    char dir[kUpdtBackupDirSize];
    if (!UPDTBootBackupDir(volume, dir) || !PathJoin(source, dir, row.partName) ||
        !PathJoin(target, VELM_BOOT_MOUNT_POINT, row.partName))
        return false;
    auto covered = record.rows.find(row.partName);
    if (covered == record.rows.end()) return false;  // the backup does not know the old state of this row
    if (covered->second) {
        char command[4 * kBufferSize];
        int status = UPDTShellRunFormat(command, "/bin/cp -f %s %s", source, target).statusWord();
        VLOG("Copying file [%s] as [%s], result[%d]", source, target, status);
        return status == 0;
    }
    // Absent before the update: what the install put there goes.
    struct stat st;
    if (lstat(target, &st) != 0 && errno == ENOENT) return true;
    int result = remove(target);
    VLOG("Removing file [%s], result[%d]", target, result);
    return result == 0;
}
}  // namespace

void UPDTBootPatchInfoInit(UPDT_BOOT_TABLE *table) {
    for (int i = 0; i < VELM_BOOT_PATCH_ROWS; ++i) table->info[i] = gBootPatchTable[i];
    table->count = VELM_BOOT_PATCH_ROWS;
}

int VELMBootBackupPatch(const UPDT_RUN_CONTEXT &context, BOOT_PATCH_ENTRY *table, int count) {
    if (!table) return -1;
    const char *volume = context.volume;
    char dir[kUpdtBackupDirSize];
    if (!UPDTBootBackupDir(volume, dir)) {
        VLOG("fail to create %s.", UPDT_BACKUP_DIR);
        return -1;
    }
    BOOT_BACKUP_RECORD earlier;
    if (UPDTBootBackupRecordRead(dir, &earlier)) {
        // A run that did not end left its complete backup: the state before that unfinished
        // update (a run that ends removes it). It is kept, never overwritten by a copy of what
        // the partition holds now, which may be that update's new set or a mix; only rows it
        // does not cover are saved.
        if (earlier.restoring)
            VLOG("keep the complete backup [%s] of an earlier run: its restore did not finish", dir);
        else
            VLOG("keep the complete backup [%s] of an earlier run", dir);
        return SaveRows(volume, table, count, dir, earlier) ? 0 : -1;
    }
    if (IsDirectory(dir)) {
        VLOG("discard the incomplete backup [%s]", dir);
    }
    char command[kBufferSize];
    if (!DiscardBackup(dir) || !UPDTShellRunFormat(command, "/bin/mkdir -p %s/%s", volume, UPDT_BACKUP_DIR).ok()) {
        VLOG("fail to create %s.", UPDT_BACKUP_DIR);
        return -1;
    }
    if (!SaveRows(volume, table, count, dir, {})) {
        // Nothing on the partition was touched: what was copied goes. An incomplete folder
        // that stays is discarded by the next run.
        if (!DiscardBackup(dir)) VLOG("fail to discard the incomplete backup [%s]", dir);
        return -1;
    }
    return 0;
}

int VELMBootInstallPatch(const UPDT_RUN_CONTEXT &context, BOOT_PATCH_ENTRY *table, int count) {
    if (!table) return -1;
    // The install's result is the code of the unreadable record, as a number.
    if (UPDT_EXIT error = ReadVersionRecords(context.patchDir); error != UPDT_EXIT::Success) return UPDTExitCode(error);
    char command[kBufferSize];
    ScratchScope scratchScope;  // the run's, when there is one
    // The partition's new list is assembled afresh (a small update writes none).
    char scratch[kBufferSize] = {};
    if (!context.smallUpdate) {
        if (!ScratchList(scratch)) return -1;
        UPDTShellRunFormat(command, "/bin/rm -f %s", scratch);
    }
    for (int i = 0; i < count; ++i) {
        const BOOT_PATCH_ENTRY &row = table[i];
        if (!row.present || strcmp(row.partName, VELM_CHECKSUM_LIST) == 0) continue;
        if (!InstallRow(row, context)) return -1;
    }
    if (!context.smallUpdate) {
        // The files reach the device before the list that describes them is written: a cut
        // in between leaves a list that does not verify, never one that verifies old files.
        if (VELMBootPartitionFlush(VELM_BOOT_DEVICE) != 0) return -1;
        char target[kBufferSize];
        int ret = PathJoin(target, VELM_BOOT_MOUNT_POINT, VELM_CHECKSUM_LIST) &&
                          UPDTShellFormat(command, "/bin/cp -f %s %s", scratch, target)
                      ? UPDTExecute(command)
                      : -1;
        if (ret != 0) {
            VLOG("Cmd [%s] fail, ret = %d [%m]", command, ret);
            return -1;
        }
        VLOG("checksum file updated by [%s]", command);
    }
    if (!SyncAll()) return -1;
    return VELMBootPartitionFlush(VELM_BOOT_DEVICE) != 0 ? -1 : 0;
}

int VELMBootRestorePatch(const UPDT_RUN_CONTEXT &context, BOOT_PATCH_ENTRY *table, int count) {
    if (!table) return -1;
    char dir[kUpdtBackupDirSize];
    if (!UPDTBootBackupDir(context.volume, dir)) {
        VLOG("no backup folder below %s: the path does not fit", context.volume);
        return -1;
    }
    BOOT_BACKUP_RECORD record;
    if (!UPDTBootBackupRecordRead(dir, &record)) {
        // Only a complete backup is restored from: the partition stays as it is.
        VLOG("no complete backup in [%s], nothing restored", dir);
        return -1;
    }
    // From here the partition may become any mix of old and new files until the restore
    // ends: a later run must not take it for a good state.
    if (!record.restoring) {
        record.restoring = true;
        if (!UPDTBootBackupRecordWrite(dir, record)) VLOG("fail to mark [%s] as being restored", dir);
    }
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const BOOT_PATCH_ENTRY &row = table[i];
        if (!row.present) {
            VLOG("Skip restoring [%s]", row.partName);
            continue;
        }
        VLOG("Restoring [%s]", row.partName);
        // The restored files reach the device before the list that describes them.
        bool listNext = strcmp(row.partName, VELM_CHECKSUM_LIST) == 0;
        if ((listNext && VELMBootPartitionFlush(VELM_BOOT_DEVICE) != 0) || !RestoreRow(context.volume, row, record)) {
            VLOG("Restore [%s] fail, remove it from velmboot", row.partName);
            result = -1;
        }
    }
    if (!SyncAll()) result = -1;
    if (VELMBootPartitionFlush(VELM_BOOT_DEVICE) != 0) result = -1;
    return result;
}
