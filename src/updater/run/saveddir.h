// The working directory an update run saves at its start and returns to at
// its end; its only owner is the run's state.
#pragma once

#include "platform/core/unique.h"

/// A saved working directory. While one is held, going out of scope returns
/// to it, so that no path of the run leaves the process elsewhere.
class UPDTSavedDir {
public:
    UPDTSavedDir() = default;
    UPDTSavedDir(const UPDTSavedDir &) = delete;
    UPDTSavedDir &operator=(const UPDTSavedDir &) = delete;
    ~UPDTSavedDir();

    /// Saves the current working directory in place of any earlier one; on
    /// failure logs "fail to open current directory. errno=%d, %s", holds none
    /// and returns false.
    bool Save();
    /// Changes back into the saved directory and lets it go; false when the change fails.
    bool Restore();
    /// True while a directory is held.
    explicit operator bool() const { return static_cast<bool>(dir_); }

private:
    UniqueFd dir_;
};
