// The boot-image backup folder: its completion record, one line per covered row,
// "saved NAME" or "absent NAME", and "restoring" once a restore has begun, in the
// file ".complete" of the folder; and the removal of the folder.
#include "updater/boot/bootbackup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "contract/paths.h"
#include "platform/core/log.h"
#include "platform/core/pathjoin.h"
#include "platform/core/unique.h"
#include "platform/fs/atomicfile.h"
#include "platform/fs/fs.h"
#include "platform/proc/proc.h"

namespace {
constexpr const char kModule[] = "updater.c";

constexpr const char kRecordName[] = ".complete";
constexpr const char kSaved[] = "saved ";
constexpr const char kAbsent[] = "absent ";
constexpr const char kRestoring[] = "restoring";
constexpr size_t kPathSize = 4096;

bool StartsWith(const std::string &line, const char *prefix) { return line.compare(0, strlen(prefix), prefix) == 0; }
}  // namespace

bool UPDTBootBackupRecordRead(const char *dir, BOOT_BACKUP_RECORD *record) {
    char path[kPathSize];
    if (!record || !PathJoin(path, dir, kRecordName)) return false;
    UniqueFile in(fopen(path, "re"));
    if (!in) return false;
    BOOT_BACKUP_RECORD read;
    char buf[512];
    while (fgets(buf, sizeof buf, in.get())) {
        std::string line(buf);
        if (line.empty() || line.back() != '\n') return false;  // cut or overlong: not ours
        line.pop_back();
        if (StartsWith(line, kSaved) && line.size() > strlen(kSaved))
            read.rows[line.substr(strlen(kSaved))] = true;
        else if (StartsWith(line, kAbsent) && line.size() > strlen(kAbsent))
            read.rows[line.substr(strlen(kAbsent))] = false;
        else if (line == kRestoring)
            read.restoring = true;
        else
            return false;
    }
    if (ferror(in.get())) return false;
    *record = std::move(read);
    return true;
}

bool UPDTBootBackupRecordWrite(const char *dir, const BOOT_BACKUP_RECORD &record) {
    char path[kPathSize];
    if (!PathJoin(path, dir, kRecordName)) return false;
    std::string text;
    for (const auto &[name, saved] : record.rows) text += (saved ? kSaved : kAbsent) + name + "\n";
    if (record.restoring) text += std::string(kRestoring) + "\n";
    return FileWriteAtomic(path, text, ATOMIC_FILE_ATTRS{0644}) == ATOMIC_WRITE_STEP::None;
}

bool UPDTBootBackupRecordRemove(const char *dir) {
    char path[kPathSize];
    if (!PathJoin(path, dir, kRecordName)) return false;
    if (unlink(path) != 0 && errno != ENOENT) return false;
    // Without the folder there is no record, and nothing to flush.
    if (!VELMPathPresent(dir)) return true;
    return VELMPathFlush(dir);
}

bool UPDTBootBackupDir(const char *volume, char (&dir)[kUpdtBackupDirSize]) {
    return PathJoin(dir, volume, UPDT_BACKUP_DIR);
}

void UPDTRemoveBootBackup(const char *volume) {
    char path[kUpdtBackupDirSize];
    if (!UPDTBootBackupDir(volume, path)) {
        VLOG("no backup folder below %s: the path does not fit", volume);
        return;
    }
    // The completion record goes first: an interrupted removal leaves no backup that counts.
    // A record that cannot go keeps the whole folder, which then stays a true complete
    // backup; its files removed under it would make a complete backup of missing files.
    if (!UPDTBootBackupRecordRemove(path)) {
        VLOG("keep %s: its completion record cannot be removed", path);
        return;
    }
    int result = VLIBCExec("/bin/rm", "-rf", path, nullptr);
    if (result != 0) VLOG("fail to remove %s [%d]", path, result);
}
