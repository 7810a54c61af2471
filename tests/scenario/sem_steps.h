// Calls made inside the appliance under the boot semaphore, recorded as values:
// each call's result and the semaphore's value right after it. The callable
// returns the record (see Inside()) and the test compares it with the steps it
// expects.
#pragma once

#include <sys/sem.h>

#include <optional>
#include <ostream>
#include <vector>

#include "platform/boot/bootlock.h"

namespace semsteps {

/// Value of the boot semaphore, or -1 when the set does not exist.
inline int SemValue() {
    int id = semget(VELM_BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

/// One call: its result and the semaphore's value after it.
struct Step {
    int result;
    int sem;
    bool operator==(const Step &) const = default;
};

[[maybe_unused]] inline void PrintTo(const Step &s, std::ostream *os) {
    *os << "{result " << s.result << ", sem " << s.sem << "}";
}

/// The steps of one callable, in order; a plain record so it can travel back.
struct Steps {
    static constexpr int kCapacity = 8;
    int count = 0;
    Step step[kCapacity] = {};

    /// Records a call's result (evaluated first) with the semaphore's value.
    void Add(int result) {
        if (count < kCapacity) step[count++] = Step{result, SemValue()};
    }
};

/// The recorded steps as a list (empty when the callable did not complete).
inline std::vector<Step> List(const std::optional<Steps> &steps) {
    if (!steps) return {};
    return {steps->step, steps->step + steps->count};
}

}  // namespace semsteps
