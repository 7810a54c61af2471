// Internals of the simulated appliance shared by its source files.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace appliance::internal {

/// Where the first process keeps its staging area inside its own mount namespace.
inline constexpr const char kStage[] = "/tmp";
/// The appliance's root (overlay of the host's / with a tmpfs upper layer).
inline constexpr const char kRoot[] = "/tmp/root";
/// Records kept by the first process (syslog, install-flag bytes).
inline constexpr const char kState[] = "/tmp/state";
/// Disk images behind the loop devices.
inline constexpr const char kImages[] = "/tmp/images";

/// Commands on the control channel between the fixture and the first process.
inline constexpr char kCmdSync = 'S';  ///< drain syslog and install flag, then answer
inline constexpr char kCmdHold = 'H';  ///< keep the passed descriptor open until the end

/// Settings the first process needs before the fixture can reach inside.
struct FirstProcessSetup {
    std::string hostname;
    bool hwVersion = false;
    std::string hwVersionText;
    bool hwRevision = false;
    std::string hwRevisionText;
};

/// Body of the appliance's first process (PID 1 of its namespaces); never returns.
[[noreturn]] void FirstProcessMain(const FirstProcessSetup &setup, int control);

/// Joins the namespaces of process `pid`; with `chrootIn` also enters the appliance's root.
/// Returns false with errno set on failure. Call only in a single-threaded child.
bool EnterNamespaces(pid_t pid, bool chrootIn);

/// Sends one byte and optionally a descriptor over a unix socket.
bool SendWithFd(int sock, char cmd, int fd);
/// Receives one byte and optionally a descriptor (-1 when none came); false on EOF/error.
bool ReceiveWithFd(int sock, char *cmd, int *fd);

/// Writes all bytes, retrying on EINTR and short writes.
bool WriteAll(int fd, const void *data, size_t size);
/// Reads until EOF.
std::string ReadAll(int fd);

}  // namespace appliance::internal
