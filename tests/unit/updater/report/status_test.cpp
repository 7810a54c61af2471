#include "updater/report/status.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "contract/status_record.h"
#include "support/test_support.h"

namespace {

class FileWriteLocked : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        dir_ = temp_.path();
        path_ = dir_ + "/update.progress";
    }
    std::string Read() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    int WriteRecord(char status, int number) {
        char record[UPDT_STATUS_RECORD_SIZE];
        UPDTStatusRecordFormat(record, sizeof record, status, number);
        return UPDTFileWriteLocked(path_.c_str(), record, true);
    }
    TempDir temp_;
    std::string dir_, path_;
};

TEST_F(FileWriteLocked, CreatesMissingFileAndOverwritesOnlyTheStart) {
    ASSERT_EQ(WriteRecord('C', 100), 0);
    EXPECT_EQ(Read(), "C:100:      ");
    ASSERT_EQ(WriteRecord('R', 0), 0);
    // The shorter record covers the older one's tail with its blanks; the file keeps its length.
    EXPECT_EQ(Read(), "R:0:" + std::string(8, ' '));
    ASSERT_EQ(UPDTFileWriteLocked(path_.c_str(), "ab", false), 0);
    EXPECT_EQ(Read(), "ab0:" + std::string(8, ' '));
}

TEST_F(FileWriteLocked, FailuresToOpenOrWrite) {
    // Neither openable for update nor creatable.
    EXPECT_EQ(UPDTFileWriteLocked((dir_ + "/missing/dir/file").c_str(), "x", true), -1);
    EXPECT_EQ(UPDTFileWriteLocked(dir_.c_str(), "x", true), -1);
    // A link in the file's place is never written through, nor is its target created.
    const std::string victim = dir_ + "/victim", link = dir_ + "/link", dangling = dir_ + "/dangling";
    {
        FILE *f = fopen(victim.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("keep", f);
        fclose(f);
    }
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink((dir_ + "/created").c_str(), dangling.c_str()), 0);
    EXPECT_EQ(UPDTFileWriteLocked(link.c_str(), "x", true), -1);
    EXPECT_EQ(UPDTFileWriteLocked(dangling.c_str(), "x", true), -1);
    path_ = victim;
    EXPECT_EQ(Read(), "keep");
    EXPECT_NE(access((dir_ + "/created").c_str(), F_OK), 0);
    // Opens and locks, but the write itself fails.
    EXPECT_EQ(UPDTFileWriteLocked("/dev/full", "A:10:      ", true), -3);
}

// A child process holds an exclusive flock on the file until told to let go.
class LockHolder {
public:
    explicit LockHolder(const std::string &path) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            char c = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'L' : 'E';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            if (read(release[0], &c, 1) < 0) _exit(1);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        releaseFd_ = release[1];
        char c = 0;
        locked_ = read(ready[0], &c, 1) == 1 && c == 'L';
        close(ready[0]);
    }
    ~LockHolder() {
        if (releaseFd_ >= 0) close(releaseFd_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
    bool locked_ = false;
};

TEST_F(FileWriteLocked, FileLockedByAnotherProcessIsDroppedWithoutBlocking) {
    ASSERT_EQ(WriteRecord('A', 10), 0);
    {
        LockHolder holder(path_);
        ASSERT_TRUE(holder.locked());
        for (bool retry : {true, false}) {
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(UPDTFileWriteLocked(path_.c_str(), "P:100:      ", retry), -2) << "retry " << retry;
            auto elapsed = std::chrono::steady_clock::now() - start;
            // 21 tries 337 us apart take about 7 ms; a blocking lock would never return.
            EXPECT_LT(elapsed, std::chrono::seconds(1)) << "retry " << retry;
            EXPECT_EQ(Read(), "A:10:      ");
        }
    }
    // Once the other process has let go, the record is written.
    EXPECT_EQ(WriteRecord('P', 100), 0);
    EXPECT_EQ(Read(), "P:100:      ");
}

}  // namespace
