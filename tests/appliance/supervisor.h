// The device supervisor: a seccomp user-notification filter installed in the
// process that runs a program inside the appliance, and the fixture-side
// handler that answers the BIOS device's requests and serves "vfat" mounts
// through FUSE.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace appliance {

struct BiosRequest;

namespace internal {

/// Installs the filter in the calling process; returns the notification descriptor or -1.
/// With `watchRuns` the program's exec calls, pauses, flushes, opens that may write, file
/// removals and status records are also sent to the fixture. Without `serveFat` (a kernel with its own FAT driver, as in the
/// virtual machine) only the BIOS device's requests (and the watched calls) are sent;
/// there `watchStatus` alone sends the status records.
int InstallDeviceFilter(bool watchRuns = false, bool serveFat = true, bool watchStatus = false);

/// A moment at which the fixture kills the watched program: the `occurrence`-th event that
/// `match` matches as a whole, as a shell pattern (fnmatch(3): "*" also matches "/"). The
/// events: "exec ARGV..." (a program started), "sleep SECONDS" (a pause), "fsync PATH"
/// (fsync, fdatasync), "syncfs PATH", "sync", "open-write PATH" (an open, openat or creat
/// that may write: write access, O_CREAT or O_TRUNC), "unlink PATH" ("rmdir PATH" for
/// unlinkat with AT_REMOVEDIR) and "status BYTES". A PATH is the file as the caller sees it
/// (absolute, no repeated slashes), whoever makes the call: the program or a command it runs.
struct KillTrigger {
    std::string match;
    int occurrence = 1;
    bool failInstead = false;  ///< the call fails with EIO instead of the program being killed
    int seen = 0;          ///< matching events so far
    bool fired = false;    ///< the program was killed (or the call failed)
};

/// What the supervisor knows and records for one appliance.
struct SupervisorState {
    ino_t biosIno = 0;          ///< inode of "/dev/velmbios" (0: no device)
    dev_t biosDev = 0;          ///< st_dev of that inode
    int biosQueryAnswer = 2;    ///< result of request 0xC0044BDA
    int biosEventAnswer = 0;    ///< result of request 0xC0904B01
    int biosErrno = 0;          ///< when not 0, both requests fail with this errno
    std::vector<BiosRequest> *requests = nullptr;
    /// Resolved mount point -> pidfd of its fusefat and the device it serves.
    std::map<std::string, std::pair<int, std::string>> fuseDaemons;
    std::vector<std::string> *mounts = nullptr;  ///< "vfat SOURCE TARGET" of every served mount
    std::vector<std::string> *events = nullptr;  ///< events of the watched run, when watched
    KillTrigger *kill = nullptr;                 ///< when set, the watched run is killed at this event
    bool instantPauses = false;                  ///< pauses of a second or more return at once (watched calls)
};

/// Answers one pending notification on `notifyFd`; false when the descriptor is finished.
bool HandleNotification(int notifyFd, SupervisorState &state);

}  // namespace internal
}  // namespace appliance
