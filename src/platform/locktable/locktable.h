// The per-thread lock-file table. No operation of this system takes these
// locks; the table exists so that a forked child never keeps its parent's
// lock files open.
#pragma once

#include <cstdint>
#include <cstdio>

/// One entry of the table; the 29th entry (bit 0, empty path) ends it.
struct VLIBC_FILE_LOCK_ENTRY {
    FILE *stream;      ///< open stream of the lock file, NULL when not held
    const char *path;  ///< lock file path
    uint32_t bit;      ///< one distinct bit per lock
    int32_t nesting;   ///< nesting count
    int32_t mode;      ///< held mode
};

constexpr int VLIBC_FILE_LOCK_TABLE_SIZE = 29;

/// Creates the thread-data key (with its thread-exit destructor) and registers
/// the after-fork child handler, once per process; 0 or -1. The table functions
/// call it before any table exists, so no table can miss its handlers.
int VLIBCFileLockTableInit();

/// The calling thread's table, created on first use; NULL on failure.
VLIBC_FILE_LOCK_ENTRY *VLIBCFileLockTableGet();

/// Closes the thread's open lock streams and zeroes the nesting counts; 0 or -1.
int VLIBCFileLockTableReset();
