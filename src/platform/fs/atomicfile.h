// The one atomic file writer: a file is replaced by a complete, synced new one,
// or not at all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

/// What the new file gets before it takes the target's place.
struct ATOMIC_FILE_ATTRS {
    /// Permission bits set on the new file; kAtomicFileModeFromUmask: 0666 less the umask.
    mode_t mode;
    uid_t uid = static_cast<uid_t>(-1);  ///< owner; -1 keeps the writer's
    gid_t gid = static_cast<gid_t>(-1);  ///< group; -1 keeps the writer's
    /// false: an existing target is not replaced (the write fails with EEXIST).
    bool replace = true;
};

/// The mode of a file created as open(2) creates it with 0666.
inline constexpr mode_t kAtomicFileModeFromUmask = static_cast<mode_t>(-1);

/// The step of an atomic write that failed.
enum class ATOMIC_WRITE_STEP {
    None,        ///< no failure: the target holds the new content, durably
    Create,      ///< the temporary file could not be created
    Write,       ///< writing or syncing it, or closing it, failed
    Attributes,  ///< its mode or owner could not be set
    Rename,      ///< it could not take the target's place
    SyncDir,     ///< the directory could not be synced: the new file is in place but may not survive a power cut
};

/// Replaces `path` by a file holding `content`: a temporary file "<path>.XXXXXX"
/// beside it is created exclusively (links never followed), given its mode and
/// owner, written to the end (short writes and EINTR retried) and fsynced, then
/// renamed over `path`, and the directory is fsynced. On any failure before the
/// rename the target is untouched and the temporary file gone. The failed step,
/// with errno from it.
ATOMIC_WRITE_STEP FileWriteAtomic(const char *path, std::string_view content, const ATOMIC_FILE_ATTRS &attrs);

/// The library error code for a failed step: VLIBC_ERR_OPEN_FAILED (Create),
/// VLIBC_ERR_RENAME_FAILED (Rename), VLIBC_ERR_WRITE_FAILED (the others); 0 for None.
uint32_t FileWriteAtomicErrorCode(ATOMIC_WRITE_STEP step);
