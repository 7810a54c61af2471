#include "updater/run/runlock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "contract/paths.h"
#include "platform/core/log.h"

namespace {
constexpr const char kModule[] = "updater.c";

// Takes the lock, waiting as long as another holds it; false on any other failure.
bool LockWaiting(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    VLOG("another update run holds %s; waiting for it to end", UPDT_RUN_LOCK_FILE);
    for (;;) {
        if (flock(fd, LOCK_EX) == 0) return true;
        if (errno != EINTR) return false;
    }
}
}  // namespace

UPDTRunLock::UPDTRunLock()
    // Close-on-exec: no program the run starts holds the lock after the run has ended.
    : fd_(open(UPDT_RUN_LOCK_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (!fd_) {
        VLOG("failed to open %s [%m]", UPDT_RUN_LOCK_FILE);
        return;
    }
    held_ = LockWaiting(fd_.get());
    if (!held_) VLOG("failed to lock %s [%m]", UPDT_RUN_LOCK_FILE);
}
