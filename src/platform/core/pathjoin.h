// The one way to join a folder and a name into a fixed buffer: "<dir>/<name>",
// whole or not at all.
#pragma once

#include <cstddef>

/// Writes "<dir>/<name>" into buf of `size` bytes. True when the whole path fits. A path
/// that would be cut is never handed on (it would name another file): false, buf holds ""
/// and errno is ENAMETOOLONG; also false (EINVAL, buf "") for a NULL dir or name.
[[nodiscard]] bool PathJoin(char *buf, size_t size, const char *dir, const char *name);

/// Fixed-array form of PathJoin.
template <size_t N>
[[nodiscard]] bool PathJoin(char (&buf)[N], const char *dir, const char *name) {
    return PathJoin(buf, N, dir, name);
}
