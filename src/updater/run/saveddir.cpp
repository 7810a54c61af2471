// The run's saved working directory.
#include "updater/run/saveddir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/log.h"

namespace {
constexpr const char kModule[] = "updater.c";
}  // namespace

UPDTSavedDir::~UPDTSavedDir() {
    // Restore lets the descriptor go, so a directory already restored is not entered a second time
    // here.
    if (dir_) (void)Restore();
}

bool UPDTSavedDir::Save() {
    dir_.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_) return true;
    // errno is copied first because the logging call may change it.
    int error = errno;
    VLOG("fail to open current directory. errno=%d, %s", error, strerror(error));
    return false;
}

bool UPDTSavedDir::Restore() {
    bool restored = fchdir(dir_.get()) == 0;
    if (!restored) {
        int error = errno;
        VLOG("fail to change back to the saved directory. errno=%d, %s", error, strerror(error));
    }
    // Let go even when the change failed, so the destructor does not try it again.
    dir_.reset();
    return restored;
}
