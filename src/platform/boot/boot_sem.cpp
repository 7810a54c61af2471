// The boot semaphore: one System V semaphore of value 0 or 1 shared by every
// program that locks the boot partitions.
#include <sys/sem.h>

#include <cerrno>

#include "platform/boot/bootlock.h"
#include "platform/boot/bootlock_internal.h"
#include "platform/core/unique.h"

namespace {
// Waits for the semaphore (-1, SEM_UNDO); a signal does not end the wait.
bool WaitSemaphore(int semId) {
    sembuf op{0, -1, SEM_UNDO};
    for (;;) {
        if (semop(semId, &op, 1) == 0) return true;
        if (errno != EINTR) return false;
    }
}
}  // namespace

bool BootSemTake() {
    int semId = -1;
    if (!VELMBootSemGet(&semId)) {
        BOOT_LOG_PLAIN("VELMBootSemGet fail\n");
        BOOT_LOG_PLAIN("Wait fail");
        return false;
    }
    if (!WaitSemaphore(semId)) {
        BOOT_LOG_PLAIN("semop fail semid %d errno %d\n", semId, errno);
        BOOT_LOG_PLAIN("Wait fail");
        return false;
    }
    return true;
}

int VELMBootSemGet(int *semId) {
    if (!semId) return 0;
    int id = semget(VELM_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        if (semctl(id, 0, SETVAL, 1) != 0) {
            // A set left at 0 would lock every program out for ever: remove it.
            ErrnoKeeper keep;
            semctl(id, 0, IPC_RMID);
            return 0;
        }
    } else {
        if (errno != EEXIST) return 0;
        id = semget(VELM_BOOT_SEM_KEY, 1, 0666);
        if (id < 0) return 0;
    }
    *semId = id;
    return 1;
}

int VELMBootSemRelease() {
    int semId = -1;
    if (!VELMBootSemGet(&semId)) {
        BOOT_LOG_PLAIN("VELMBootSemGet fail\n");
        return 0;
    }
    // Raise only from 0: both operations apply atomically, so the value never exceeds 1.
    sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
    int rc;
    do {
        rc = semop(semId, ops, 2);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        BOOT_LOG_PLAIN("semop fail semid %d errno %d\n", semId, errno);
        return 0;
    }
    return 1;
}
