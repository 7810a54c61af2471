/*
 * Closes the calling thread's open lock-file streams and zeroes every nesting count, returning -1
 * when any close fails while still resetting the remaining entries.
 */
#include <cstdio>

#include "platform/core/error.h"
#include "platform/locktable/locktable.h"

namespace {
constexpr const char kModule[] = "file_lock_table_reset.c";
}  // namespace

int VLIBCFileLockTableReset() {
    VLIBC_FILE_LOCK_ENTRY *table = VLIBCFileLockTableGet();
    if (!table) return -1;
    int result = 0;
    // The last entry only ends the table and is never held.
    for (int i = 0; i < VLIBC_FILE_LOCK_TABLE_SIZE - 1; ++i) {
        if (table[i].stream) {
            if (fclose(table[i].stream) != 0) {
                VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
                result = -1;
            }
            table[i].stream = nullptr;
        }
        table[i].nesting = 0;
    }
    return result;
}
