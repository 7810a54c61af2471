#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "platform/core/log.h"
#include "platform/proc/proc_internal.h"

ProcPipedChild *gProcPipedChildren = nullptr;

namespace {
constexpr const char kModule[] = "proc_popen.c";

// The word is also stored to from the after-fork handler, hence an atomic.
std::atomic<int> gSpinWord{0};

// A child forked while another thread held the lock must not start locked.
void ReleaseSpinLockInChild() { gSpinWord.store(0); }

// Registers the after-fork handler at program start.
struct AfterForkRegistration {
    AfterForkRegistration() {
        if (pthread_atfork(nullptr, nullptr, ReleaseSpinLockInChild) != 0) {
            VLOG("Failed to register fork handler");
        }
    }
} gAfterForkRegistration;
}  // namespace

void ProcSpinLock() {
    unsigned misses = 0;
    while (gSpinWord.exchange(1) != 0) {
        if (++misses % 65536 == 0) sched_yield();
    }
}

void ProcSpinUnlock() { gSpinWord.store(0); }
