// Waits for the next change of the followed files: told by inotify, which watches
// the folders that hold them (so that a file created, removed or renamed over is
// seen as well as one written), or, where inotify cannot be used, by reading them
// again after a fixed pause.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "platform/core/unique.h"

namespace updwatch {

class ChangeWaiter {
public:
    /// Watches the folders of `paths` with inotify unless `poll` is set or inotify cannot
    /// watch one of them.
    ChangeWaiter(const std::vector<std::string> &paths, bool poll);

    /// True when changes are told by inotify; false when the waiter only pauses.
    bool Notified() const { return inotify_.valid(); }

    /// Returns when one of the files may have changed, when a signal that `mask` lets
    /// through has arrived, or after `timeoutMs`.
    void Wait(long timeoutMs, const sigset_t *mask);

private:
    struct Watched {
        int wd;
        std::string name;
    };
    /// Reads the waiting inotify events; true when one concerns a followed file.
    bool ReadEvents();

    UniqueFd inotify_;
    std::vector<Watched> watched_;
};

}  // namespace updwatch
