// Status reporting: the status record that the user interface polls and the
// time-stamped update log.
#include "updater/report/status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "contract/paths.h"
#include "contract/status_record.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/fs/sharedpath.h"
#include "platform/keyvalue/keyvalue.h"

namespace {
[[maybe_unused]] constexpr const char kModule[] = "updater.c";


// One try plus 20 retries, 337 us apart: about 7 ms in all, never blocking.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPauseUs = 337;

// Opens for update without truncation, creating the file when it is missing. A
// symbolic link in the file's place is never followed (errno ELOOP), and the open
// never waits (the status file itself is taken as a regular file before).
UniqueFile OpenForUpdate(const char *path) {
    const char *mode = "r+";
    UniqueFd fd(open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
        mode = "w";
        fd.reset(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    }
    if (!fd) return UniqueFile();
    UniqueFile file(fdopen(fd.get(), mode));
    if (file) (void)fd.release();
    return file;
}

bool LockExclusiveNoWait(int fd, bool retry) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (!retry) return false;
    for (int i = 0; i < kLockRetries; ++i) {
        usleep(kLockRetryPauseUs);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    }
    return false;
}
}  // namespace

int UPDTFileWriteLocked(const char *path, const char *text, bool retry) {
    if (!path || !text) return -1;
    UniqueFile file = OpenForUpdate(path);
    if (!file) return -1;
    int fd = fileno(file.get());
    if (!LockExclusiveNoWait(fd, retry)) return -2;

    size_t length = strlen(text);
    // Flush while the lock is held, so that the reader never sees a partial record.
    bool written = fwrite(text, 1, length, file.get()) == length && fflush(file.get()) == 0;
    flock(fd, LOCK_UN);
    if (fclose(file.release()) != 0) written = false;
    return written ? 0 : -3;
}

void UPDTSetProgress(char status, int number) {
    char record[UPDT_STATUS_RECORD_SIZE] = {};
    UPDTStatusRecordFormat(record, sizeof(record), status, number);
    // The user interface reads the file: only a file of root's that nobody else can
    // change carries a record.
    if (VELMSharedPathTake(UPDT_PROGRESS_FILE, VELM_SHARED_KIND::File, true) != VELM_SHARED_TAKE::Ours) return;
    UPDTFileWriteLocked(UPDT_PROGRESS_FILE, record, true);
}

void UPDTLog(const char *text) {
    if (!text) return;
    size_t size = strlen(text) + 24;
    UniqueHeap<char> line(static_cast<char *>(malloc(size)));
    if (!line) return;

    char stamp[64] = {};
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local)) strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);

    BoundedFormat(line.get(), size, "%s\t%s", stamp, text);
    VLIBCErrorLogSet(UPDT_UPDATE_LOG, line.get());
}
