/*
 * Tests the per-thread lock table: its fixed entries, each with a distinct bit, and the empty end
 * entry; that each thread gets its own table; that Reset closes held streams and zeroes nesting;
 * that a forked child sees the same table address with cleared entries while the parent keeps its
 * own; and that a thread's exit closes the streams it held. The HeldLock fixture makes entry 3
 * look held by opening a file in a temporary directory.
 */
#include "platform/locktable/locktable.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <cstring>
#include <set>
#include <thread>

#include "support/test_support.h"

namespace {

// F_GETFD fails once the descriptor is closed, so this tells whether a lock's stream was closed.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(FileLockTable, HoldsTheFixedLocksAndAnEndEntry) {
    VLIBC_FILE_LOCK_ENTRY *table = VLIBCFileLockTableGet();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(VLIBCFileLockTableGet(), table) << "one table per thread";
    EXPECT_STREQ(table[0].path, "/run/velmsdk/lock/lock_velminfo");
    EXPECT_EQ(table[0].bit, 1u << 11);
    EXPECT_STREQ(table[27].path, "/run/velmsdk/lock/lock_sftp_currlog");
    EXPECT_EQ(table[27].bit, 1u << 31);
    // Index 28 ends the table with an empty path and a zero bit, after 28 fixed locks at indices 0
    // to 27.
    EXPECT_STREQ(table[28].path, "");
    EXPECT_EQ(table[28].bit, 0u);
    std::set<uint32_t> bits;
    // The set reaches size 28 only if no two entries share a bit.
    for (int i = 0; i < 28; ++i) bits.insert(table[i].bit);
    EXPECT_EQ(bits.size(), 28u) << "every lock has its own bit";

    VLIBC_FILE_LOCK_ENTRY *other = nullptr;
    // The table is fetched on another thread, which must get a distinct pointer.
    std::thread([&] { other = VLIBCFileLockTableGet(); }).join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, table);
}

class HeldLock : public ::testing::Test {
protected:
    TempDir dir;
    // Marks entry 3 as held through an open stream; returns its descriptor.
    int Hold(VLIBC_FILE_LOCK_ENTRY *table) {
        // Nothing is locked here: a file is opened and nesting 2 and mode 1 are set so that entry
        // 3 merely looks held. A failed fopen yields -1 for the caller's assert.
        table[3].stream = fopen((dir / "lock").c_str(), "w");
        table[3].nesting = 2;
        table[3].mode = 1;
        return table[3].stream ? fileno(table[3].stream) : -1;
    }
};

TEST_F(HeldLock, ResetClosesStreamsAndZeroesNesting) {
    VLIBC_FILE_LOCK_ENTRY *table = VLIBCFileLockTableGet();
    ASSERT_NE(table, nullptr);
    int fd = Hold(table);
    ASSERT_GE(fd, 0);
    // Reset must return 0, close the stream so its descriptor is gone, and zero nesting.
    EXPECT_EQ(VLIBCFileLockTableReset(), 0);
    EXPECT_EQ(table[3].stream, nullptr);
    EXPECT_EQ(table[3].nesting, 0);
    EXPECT_FALSE(IsOpen(fd));
}

TEST_F(HeldLock, ForkedChildDoesNotKeepTheParentsLocks) {
    VLIBC_FILE_LOCK_ENTRY *table = VLIBCFileLockTableGet();
    ASSERT_NE(table, nullptr);
    int fd = Hold(table);
    ASSERT_GE(fd, 0);
    // The lambda returns 1, 2 or 3 to name the check that failed, and 0 when all pass.
    int status = RunInChild([&] {
        VLIBC_FILE_LOCK_ENTRY *childTable = VLIBCFileLockTableGet();
        if (childTable != table) return 1;
        if (table[3].stream != nullptr || table[3].nesting != 0 || table[3].mode != 0) return 2;
        return IsOpen(fd) ? 3 : 0;
    });
    EXPECT_EQ(status, 0);
    // The child cleared only its own copy; the parent's entry and descriptor are untouched.
    EXPECT_NE(table[3].stream, nullptr) << "the parent keeps its lock";
    EXPECT_EQ(table[3].nesting, 2);
    EXPECT_TRUE(IsOpen(fd));
    // Releases the parent's held stream so it does not outlive the test.
    EXPECT_EQ(VLIBCFileLockTableReset(), 0);
}

TEST_F(HeldLock, ThreadExitClosesTheThreadsLocks) {
    int fd = -1;
    // The lock is held on a worker thread. After join, the thread's cleanup must have closed it.
    // fd stays -1 if no table was returned, which fails the assert.
    std::thread([&] {
        VLIBC_FILE_LOCK_ENTRY *table = VLIBCFileLockTableGet();
        if (table) fd = Hold(table);
    }).join();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(IsOpen(fd));
}

}  // namespace
