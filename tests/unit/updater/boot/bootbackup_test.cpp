// The completion record of the boot-image backup folder: written in full or not at all,
// and trusted only when every line is one of its own.
#include "updater/boot/bootbackup.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

TEST(BootBackupRecord, RoundTripWithoutLeftoversAndRemoval) {
    TempDir dir;
    BOOT_BACKUP_RECORD record;
    EXPECT_FALSE(UPDTBootBackupRecordRead(dir.path().c_str(), &record)) << "no record: incomplete";
    record.rows = {{"zImage", true}, {"grub_cksum.velm", false}};
    ASSERT_TRUE(UPDTBootBackupRecordWrite(dir.path().c_str(), record));
    EXPECT_EQ(dir.Names(), (std::set<std::string>{".complete"}));
    EXPECT_EQ(ReadFile(dir / ".complete"), "absent grub_cksum.velm\nsaved zImage\n");

    record.restoring = true;
    ASSERT_TRUE(UPDTBootBackupRecordWrite(dir.path().c_str(), record));
    BOOT_BACKUP_RECORD read;
    ASSERT_TRUE(UPDTBootBackupRecordRead(dir.path().c_str(), &read));
    EXPECT_EQ(read.rows, record.rows);
    EXPECT_TRUE(read.restoring);

    ASSERT_TRUE(UPDTBootBackupRecordRemove(dir.path().c_str()));
    EXPECT_FALSE(UPDTBootBackupRecordRead(dir.path().c_str(), &read));
    EXPECT_TRUE(dir.Names().empty());
    // No folder (a group update makes no backup): nothing to remove.
    EXPECT_TRUE(UPDTBootBackupRecordRemove((dir / "missing").c_str()));
}

TEST(BootBackupRecord, RecordThatIsNotEntirelyOursIsNotTrusted) {
    const char *records[] = {
        "saved zImage\nsaved rd.gz",          // cut before its last newline
        "saved zImage\n\n",                   // empty line
        "saved zImage\nsaved \n",             // no name
        "saved zImage\nkept rd.gz\n",         // unknown word
        "saved zImage\nrestoring now\n",
    };
    for (const char *text : records) {
        SCOPED_TRACE(text);
        TempDir dir;
        WriteFile(dir / ".complete", text);
        BOOT_BACKUP_RECORD record;
        record.rows["untouched"] = true;
        EXPECT_FALSE(UPDTBootBackupRecordRead(dir.path().c_str(), &record));
        EXPECT_EQ(record.rows.count("untouched"), 1u);
    }
}

TEST(BootBackupRecord, UnwritableFolderMarksNothing) {
    TempDir dir;
    const std::string missing = dir / "gone";
    BOOT_BACKUP_RECORD record;
    record.rows["zImage"] = true;
    EXPECT_FALSE(UPDTBootBackupRecordWrite(missing.c_str(), record));
    EXPECT_FALSE(UPDTBootBackupRecordRead(missing.c_str(), &record));
}

}  // namespace
