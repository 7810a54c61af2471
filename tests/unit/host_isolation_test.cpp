// Keeps the unit tests' syslog lines off the host. Library functions log as
// they fail; before the first test the test process takes its own mount
// namespace in which "/dev/log" is covered by /dev/null, so the C library's
// syslog cannot connect and drops every line.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char kSyslogSocket[] = "/dev/log";

class PrivateSyslog : public ::testing::Environment {
public:
    void SetUp() override {
        struct stat st {};
        if (stat(kSyslogSocket, &st) != 0) return;  // nothing listens on this host
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        ASSERT_EQ(mount("/dev/null", kSyslogSocket, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    }
};

[[maybe_unused]] ::testing::Environment *const gPrivateSyslog = ::testing::AddGlobalTestEnvironment(new PrivateSyslog);

TEST(HostIsolation, SyslogLinesCannotReachTheHost) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = socket(AF_UNIX, type, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, kSyslogSocket, sizeof kSyslogSocket);
        EXPECT_NE(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << "socket type " << type;
        close(fd);
    }
}

}  // namespace
