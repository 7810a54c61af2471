// The per-thread lock-file table: its thread-data key, thread-exit destructor
// and after-fork child handler.
//
// Registration happens once per process through pthread_once, run by
// VLIBCFileLockTableInit (called at program start) and by every table
// function before it looks at a table. A table only comes into being through
// VLIBCFileLockTableGet, so the destructor and the fork handler are always in
// place before the first table exists; nothing depends on static constructors,
// which a static library would drop when unreferenced.
#include <pthread.h>

#include <cerrno>
#include <cstdlib>

#include "platform/core/error.h"
#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/locktable/locktable.h"

namespace {
constexpr const char kModule[] = "file_lock_table_get.c";

constexpr int kLockCount = VLIBC_FILE_LOCK_TABLE_SIZE - 1;

struct LockName {
    const char *path;
    int bitNumber;
};
constexpr LockName kLocks[kLockCount] = {
    {"/run/velmsdk/lock/lock_velminfo", 11},      {"/run/velmsdk/lock/lock_pw", 4},
    {"/run/velmsdk/lock/lock_gr", 5},             {"/run/velmsdk/lock/lock_rc", 7},
    {"/run/velmsdk/lock/lock_host", 8},           {"/run/velmsdk/lock/lock_smb", 6},
    {"/run/velmsdk/lock/lock_exports", 9},        {"/run/velmsdk/lock/lock_nw", 10},
    {"/run/velmsdk/lock/lock_apple", 12},         {"/run/velmsdk/lock/lock_snmp", 13},
    {"/run/velmsdk/lock/lock_win", 14},           {"/run/velmsdk/lock/lock_tapebkp", 15},
    {"/run/velmsdk/lock/lock_connect", 16},       {"/run/velmsdk/lock/lock_usbidmap", 17},
    {"/run/velmsdk/lock/lock_duseruid", 18},      {"/run/velmsdk/lock/lock_dusergid", 19},
    {"/run/velmsdk/lock/lock_fstab", 20},         {"/run/velmsdk/lock/lock_hotswap", 21},
    {"/run/velmsdk/lock/lock_space", 22},         {"/run/velmsdk/lock/lock_ttys1", 23},
    {"/run/velmsdk/lock/lock_srvmgr", 24},        {"/run/velmsdk/lock/lock_velmmount", 25},
    {"/run/velmsdk/lock/lock_lunbkptask", 26},    {"/run/velmsdk/lock/lock_lunbkp_env", 27},
    {"/run/velmsdk/lock/lock_pkg", 28},           {"/run/velmsdk/lock/lock_ftp_currlog", 29},
    {"/run/velmsdk/lock/lock_sshd_refernce", 30}, {"/run/velmsdk/lock/lock_sftp_currlog", 31},
};

pthread_once_t gOnce = PTHREAD_ONCE_INIT;
pthread_key_t gKey;
bool gKeyReady = false;

// Closes the open streams of the 28 lock entries.
void CloseStreams(VLIBC_FILE_LOCK_ENTRY *table) {
    for (int i = 0; i < kLockCount; ++i) {
        if (table[i].stream) {
            fclose(table[i].stream);
            table[i].stream = nullptr;
        }
    }
}

// Thread exit: the thread's lock files are closed and its table freed.
void DestroyTable(void *data) {
    auto *table = static_cast<VLIBC_FILE_LOCK_ENTRY *>(data);
    CloseStreams(table);
    free(table);
}

// In a forked child no lock of the parent stays held.
void ResetInChild() {
    if (!gKeyReady) return;
    auto *table = static_cast<VLIBC_FILE_LOCK_ENTRY *>(pthread_getspecific(gKey));
    if (!table) return;
    CloseStreams(table);
    for (int i = 0; i < kLockCount; ++i) {
        table[i].nesting = 0;
        table[i].mode = 0;
    }
}

void RegisterOnce() {
    int rc = pthread_key_create(&gKey, DestroyTable);
    if (rc != 0) {
        errno = rc;
        VLOG("Failed to create key (%m)");
    } else {
        gKeyReady = true;
    }
    rc = pthread_atfork(nullptr, nullptr, ResetInChild);
    if (rc != 0) {
        errno = rc;
        VLOG("Failed to register fork handler (%m)");
    }
}
}  // namespace

int VLIBCFileLockTableInit() {
    pthread_once(&gOnce, RegisterOnce);
    return gKeyReady ? 0 : -1;
}

VLIBC_FILE_LOCK_ENTRY *VLIBCFileLockTableGet() {
    if (VLIBCFileLockTableInit() != 0) {
        VLIBC_ERR_SET(VLIBC_ERR_SYSTEM_FAILED);
        return nullptr;
    }
    auto *table = static_cast<VLIBC_FILE_LOCK_ENTRY *>(pthread_getspecific(gKey));
    if (table) return table;

    UniqueHeap<VLIBC_FILE_LOCK_ENTRY> fresh(
        static_cast<VLIBC_FILE_LOCK_ENTRY *>(calloc(VLIBC_FILE_LOCK_TABLE_SIZE, sizeof(VLIBC_FILE_LOCK_ENTRY))));
    if (!fresh) {
        VLOG("Failed to create lock table (%m)");
        VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    for (int i = 0; i < kLockCount; ++i) {
        fresh.get()[i].path = kLocks[i].path;
        fresh.get()[i].bit = 1u << kLocks[i].bitNumber;
    }
    fresh.get()[kLockCount].path = "";  // the end entry: bit 0, empty path
    int rc = pthread_setspecific(gKey, fresh.get());
    if (rc != 0) {
        errno = rc;
        VLOG("Failed to set thread specific data (%m)");
        VLIBC_ERR_SET(rc == ENOMEM ? VLIBC_ERR_OUT_OF_MEMORY : VLIBC_ERR_SYSTEM_FAILED);
        return nullptr;
    }
    return fresh.release();  // the thread's data now, freed at thread exit
}
