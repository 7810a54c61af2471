// Joins the namespaces of the appliance's first process from a forked child.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "internal.h"

namespace appliance::internal {

bool EnterNamespaces(pid_t pid, bool chrootIn) {
    struct Ns {
        const char *name;
        int type;
        int fd;
    } ns[] = {{"ipc", CLONE_NEWIPC, -1}, {"uts", CLONE_NEWUTS, -1}, {"pid", CLONE_NEWPID, -1}, {"mnt", CLONE_NEWNS, -1}};
    // Open all first: after joining the mount namespace /proc is another one.
    for (Ns &n : ns) {
        std::string path = "/proc/" + std::to_string(pid) + "/ns/" + n.name;
        n.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (n.fd < 0) return false;
    }
    bool ok = true;
    for (Ns &n : ns) {
        if (ok && setns(n.fd, n.type) != 0) ok = false;
        close(n.fd);
    }
    if (!ok) return false;
    if (chrootIn) {
        if (chdir(kRoot) != 0 || chroot(".") != 0 || chdir("/") != 0) return false;
    }
    return true;
}

}  // namespace appliance::internal
