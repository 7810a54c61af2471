// The run-level lock: one update run at a time on the appliance. The boot lock
// serialises only the boot-partition work; the hand-over, the System Migration
// backup and the status files need the whole run to themselves.
#pragma once

#include "platform/core/unique.h"

/// Holds an exclusive advisory lock (flock) on UPDT_RUN_LOCK_FILE for its lifetime.
/// A second run waits for the first, logging once that it waits; the kernel
/// releases the lock when its holder ends in any way.
class UPDTRunLock {
public:
    UPDTRunLock();
    UPDTRunLock(const UPDTRunLock &) = delete;
    UPDTRunLock &operator=(const UPDTRunLock &) = delete;
    /// True when the lock is held. A lock file that cannot be opened or locked is
    /// logged and the run goes on without the lock, as it would have without it.
    bool held() const { return held_; }

private:
    UniqueFd fd_;  // closing it releases the lock
    bool held_ = false;
};
