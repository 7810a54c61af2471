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
    /// Watches the folders of `paths` with inotify unless `poll` is set.
    ChangeWaiter(const std::vector<std::string> &paths, bool poll);

    /// The paths whose changes inotify does not tell (its folder is missing, or no inotify):
    /// they are read only every pause. Empty with `poll`, which asked for that.
    const std::vector<std::string> &Unwatched() const { return unwatched_; }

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
    std::vector<std::string> unwatched_;
};

}  // namespace updwatch
