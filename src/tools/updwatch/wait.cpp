/*
 * Waits for a change to the followed files by watching their folders with inotify and keeping only
 * events that name one of those files. Without inotify it sleeps out the timeout. ppoll with the
 * caller's mask lets an unblocked signal end the wait early. Unwatched lists the paths that must
 * be reread at every pause.
 */
#include "wait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace updwatch {
namespace {

constexpr uint32_t kFolderEvents =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // A monotonic clock keeps the deadline fixed if the wall clock is changed.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

ChangeWaiter::ChangeWaiter(const std::vector<std::string> &paths, bool poll) {
    // With poll set, inotify_ stays empty and no path counts as unwatched.
    if (poll) return;
    inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    for (const std::string &path : paths) {
        size_t slash = path.rfind('/');
        // For example, "/tmp/update.progress" gives the folder "/tmp" and the name
        // "update.progress", "/x" gives "/", and a bare "log" gives ".".
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        // A folder that is missing, or a watch limit reached: that file is read at every pause only.
        int wd = inotify_ ? inotify_add_watch(inotify_.get(), folder.c_str(), kFolderEvents | IN_ONLYDIR) : -1;
        if (wd < 0) unwatched_.push_back(path);
        else watched_.push_back({wd, slash == std::string::npos ? path : path.substr(slash + 1)});
    }
}

bool ChangeWaiter::ReadEvents() {
    alignas(struct inotify_event) char buffer[8192];
    bool relevant = false;
    for (;;) {
        // The fd is non-blocking, so this drains the queue until read fails with EAGAIN.
        ssize_t n = read(inotify_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return relevant;
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
            // Each record is the header plus len bytes of padded name.
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            // A lost queue, or a folder gone: read everything again.
            if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) relevant = true;
            // A len of 0 marks an event about the folder itself, which names no file.
            for (const Watched &w : watched_)
                if (event->wd == w.wd && event->len > 0 && w.name == event->name) relevant = true;
        }
    }
}

void ChangeWaiter::Wait(long timeoutMs, const sigset_t *mask) {
    double deadline = Now() + static_cast<double>(timeoutMs) / 1000;
    for (;;) {
        double left = deadline - Now();
        if (left <= 0) return;
        // The remaining seconds are split, so 1.25 becomes {1, 250000000}.
        struct timespec ts = {static_cast<time_t>(left), static_cast<long>((left - static_cast<double>(static_cast<time_t>(left))) * 1e9)};
        struct pollfd pfd = {inotify_.get(), POLLIN, 0};
        // With no inotify, zero fds make ppoll a sleep that an unmasked signal can still cut
        // short.
        int ready = ppoll(&pfd, inotify_ ? 1 : 0, &ts, mask);
        if (ready < 0) return;  // a signal: the caller looks at it
        if (ready == 0) return;
        // Events about other files loop back with only the remaining time, so the deadline holds.
        if (ReadEvents()) return;
    }
}

}  // namespace updwatch
