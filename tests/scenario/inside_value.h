// Results of a callable run inside the appliance as values: the callable
// returns a plain record, which travels back through the child's standard
// output and is compared field by field, instead of a printed line.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "appliance.h"

namespace inside {

/// Runs fn inside app and returns the record it returned; nullopt when the child
/// did not complete. Whatever fn prints before is passed over. With `events` the
/// child is watched and its events go there (appliance::RunResult::events).
template <typename T>
std::optional<T> Value(appliance::Appliance &app, const std::function<T()> &fn, int timeoutSeconds = 120,
                       std::vector<std::string> *events = nullptr) {
    static_assert(std::is_trivially_copyable_v<T>, "the record travels as bytes");
    appliance::InsideResult r = app.RunInside(
        [&] {
            const T value = fn();
            fflush(stdout);
            return write(STDOUT_FILENO, &value, sizeof value) == static_cast<ssize_t>(sizeof value) ? 0 : 1;
        },
        timeoutSeconds, events);
    if (!r.completed || r.result != 0 || r.out.size() < sizeof(T)) return std::nullopt;
    T value;
    memcpy(&value, r.out.data() + r.out.size() - sizeof(T), sizeof(T));
    return value;
}

}  // namespace inside

/// Runs fn inside app and returns what it returned: an int or a plain record.
/// nullopt when the child did not complete; what fn prints is passed over.
template <typename F>
auto Inside(appliance::Appliance &app, F fn, int timeoutSeconds = 120) -> std::optional<std::invoke_result_t<F &>> {
    using T = std::invoke_result_t<F &>;
    return inside::Value<T>(app, std::function<T()>(fn), timeoutSeconds);
}
