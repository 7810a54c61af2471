// Waiting for a child process with a time limit, without reaping it: the
// decompression wait wakes as soon as its child ends instead of sleeping out
// the rest of the second.
#pragma once

#include <sys/types.h>

#include "platform/core/unique.h"

/// Watches one child of this process for its end.
class ChildWatch {
public:
    /// Opens a process descriptor for `child`; without one (an older kernel) the waits sleep.
    explicit ChildWatch(pid_t child);
    /// Waits until the child has ended or `timeoutMs` milliseconds have passed. true when it
    /// has ended (its holder then reaps it); false after the full time,
    /// which is also all that a watch without a process descriptor can do.
    bool WaitForEnd(int timeoutMs);

private:
    UniqueFd pidfd_;
};
