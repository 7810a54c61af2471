// The boot-image backup folder "velmb@ckup" and its completion record: written last,
// after the copies are synced, the record says which rows the backup covers and whether
// each row's file was saved or absent from the partition, and whether a restore from it
// has begun. A folder without it is an incomplete leftover and is never restored from.
// The folder goes record first.
#pragma once

#include <cstddef>
#include <map>
#include <string>

/// What a complete backup covers.
struct BOOT_BACKUP_RECORD {
    /// Partition name -> true when the file was saved, false when the partition did not hold it.
    std::map<std::string, bool> rows;
    /// A restore from this backup has begun: the partition may hold any mix of old and new files.
    bool restoring = false;
};

/// Reads the completion record of backup folder dir. True with *record filled when the
/// backup is complete; false when there is no record or it cannot be trusted.
bool UPDTBootBackupRecordRead(const char *dir, BOOT_BACKUP_RECORD *record);
/// Writes the completion record of dir in full: a temporary file written, flushed and
/// synced, renamed into place, and the folder synced. false with nothing marked (the caller logs).
bool UPDTBootBackupRecordWrite(const char *dir, const BOOT_BACKUP_RECORD &record);
/// Removes the completion record of dir (the backup no longer counts); true also when dir is
/// not there; false when the record may still be there or its removal is not flushed.
bool UPDTBootBackupRecordRemove(const char *dir);
/// Size of the backup folder's path buffer, terminator included.
inline constexpr size_t kUpdtBackupDirSize = 4096;
/// The backup folder "<volume>/velmb@ckup" into dir. False (dir "") when it does not fit.
bool UPDTBootBackupDir(const char *volume, char (&dir)[kUpdtBackupDirSize]);
/// Removes the boot-image backup folder "<volume>/velmb@ckup", its completion record first;
/// a failure is only logged, and a record that cannot be removed keeps the whole folder.
void UPDTRemoveBootBackup(const char *volume);
