#include "updater/upkeep/childwait.h"

#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

ChildWatch::ChildWatch(pid_t child) : pidfd_(static_cast<int>(syscall(SYS_pidfd_open, child, 0))) {}

bool ChildWatch::WaitForEnd(int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) return false;
        // A process descriptor becomes readable when its process has ended.
        pollfd fd{pidfd_.get(), POLLIN, 0};
        int ready = pidfd_ ? poll(&fd, 1, static_cast<int>(left)) : poll(nullptr, 0, static_cast<int>(left));
        if (ready > 0) return true;
        if (ready == 0) return false;
        // A descriptor that cannot be polled is dropped: the rest of the time is slept.
        if (errno != EINTR) pidfd_.reset();
    }
}
