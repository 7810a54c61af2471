// Devices of the appliance: "/dev/velmbios" (answered by the supervisor),
// "/dev/ttyS1" (the slave of a pseudo-terminal from the appliance's own
// devpts, bind-mounted onto the node; the fixture keeps the master), and
// the stand-in programs "/usr/bin/cksum" and "/sbin/sfdisk".
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "appliance.h"
#include "internal.h"
#include "supervisor.h"

namespace appliance {
using namespace internal;

std::string Appliance::ToolBinary(const std::string &name) { return std::string(TOOLS_DIR) + "/appliance_" + name; }

bool Appliance::BuildDevices(const Config &config) {
    SupervisorState &state = *supervisor_;
    state.biosQueryAnswer = config.biosQueryAnswer;
    state.biosEventAnswer = config.biosEventAnswer;
    if (config.biosDevice) {
        // The node opens like /dev/null; the supervisor recognises it by its inode.
        ChildOutcome o = CallInside(pid_, true, [&](std::string &data) {
            struct stat st;
            if (mknod("/dev/velmbios", S_IFCHR | 0600, makedev(1, 3)) != 0 || stat("/dev/velmbios", &st) != 0)
                return 1;
            data.assign(reinterpret_cast<const char *>(&st), sizeof st);
            return 0;
        });
        if (o.code != 0 || o.data.size() != sizeof(struct stat)) return false;
        struct stat st;
        std::memcpy(&st, o.data.data(), sizeof st);
        state.biosIno = st.st_ino;
        state.biosDev = st.st_dev;
    }
    if (config.serialPort) {
        std::string pts = "/proc/" + std::to_string(pid_) + "/root" + kRoot + "/dev/pts/";
        ttyMaster_ = open((pts + "ptmx").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        int number = -1;
        if (ttyMaster_ < 0 || unlockpt(ttyMaster_) != 0 || ioctl(ttyMaster_, TIOCGPTN, &number) != 0) return false;
        const std::string slave = "/dev/pts/" + std::to_string(number);
        bool bound = CallInside(pid_, true, [&](std::string &) {
                         int fd = open("/dev/ttyS1", O_WRONLY | O_CREAT, 0600);
                         if (fd < 0) return 1;
                         close(fd);
                         return mount(slave.c_str(), "/dev/ttyS1", nullptr, MS_BIND, nullptr) == 0 ? 0 : 1;
                     }).code == 0;
        if (!bound) return false;
        // Holding the slave open keeps its settings and the written bytes after the program closes it.
        ttySlave_ = open((pts + std::to_string(number)).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ttySlave_ < 0) return false;
    }
    if (config.standIns) {
        if (!CopyIn(ToolBinary("cksum"), "/usr/bin/cksum", 0755)) return false;
        if (!CopyIn(ToolBinary("sfdisk"), "/sbin/sfdisk", 0755)) return false;
    }
    return true;
}

void Appliance::SetBiosAnswers(int query, int event, int error) {
    supervisor_->biosQueryAnswer = query;
    supervisor_->biosEventAnswer = event;
    supervisor_->biosErrno = error;
}

std::string Appliance::SerialBytes() {
    if (ttyMaster_ < 0) return serialBytes_;
    char buf[4096];
    ssize_t n;
    while ((n = read(ttyMaster_, buf, sizeof buf)) > 0) serialBytes_.append(buf, static_cast<size_t>(n));
    return serialBytes_;
}

std::optional<struct termios> Appliance::SerialSettings() {
    struct termios t;
    if (ttySlave_ < 0 || tcgetattr(ttySlave_, &t) != 0) return std::nullopt;
    return t;
}

}  // namespace appliance
