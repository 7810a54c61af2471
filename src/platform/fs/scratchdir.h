// The process's private scratch directory: "/tmp/updater.<pid>.XXXXXX", made
// with mkdtemp (root's, 0700) when a scratch file is first needed inside a
// ScratchScope, and removed with everything in it when the outermost scope
// ends. Nothing another user can create at a fixed name is ever a scratch file.
#pragma once

#include <cstddef>

/// Where scratch directories are made, and the prefix of their names.
inline constexpr char VELM_SCRATCH_PARENT[] = "/tmp";
inline constexpr char VELM_SCRATCH_PREFIX[] = "updater.";

/// Owns the scratch directory for a scope: the outermost scope of the process
/// removes it (and what is in it) on every way out; inner scopes share it. A forked
/// child that leaves the scope removes nothing.
class ScratchScope {
public:
    ScratchScope();
    ~ScratchScope();
    ScratchScope(const ScratchScope &) = delete;
    ScratchScope &operator=(const ScratchScope &) = delete;
};

/// "<scratch directory>/<name>" into buf, making the directory on first use (and then
/// removing the leftovers of killed runs: directories of ours whose process is gone).
/// False (errno) outside a ScratchScope, when the directory cannot be made or the
/// path does not fit.
bool VELMScratchPath(const char *name, char *buf, size_t size);

/// Fixed-array form of VELMScratchPath.
template <size_t N>
bool VELMScratchPath(const char *name, char (&buf)[N]) {
    return VELMScratchPath(name, buf, N);
}
