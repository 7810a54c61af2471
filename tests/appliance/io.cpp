// Small I/O helpers: complete writes, reading to EOF or a whole file, passing descriptors.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.h"

namespace appliance::internal {

// Loops until every byte is out, because a write may take only part of the buffer. EINTR is
// retried; any other error, or a write that takes no bytes, gives false. A size of 0 returns true
// without calling write.
bool WriteAll(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads in 64 KiB chunks and returns what it has so far at EOF or on the first error other than
// EINTR, so a failed read cannot be told apart from a short file.
std::string ReadAll(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Only a failed open gives nullopt; a read error after the open yields the bytes read up to it.
std::optional<std::string> ReadPath(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string all = ReadAll(fd);
    close(fd);
    return all;
}

// With fd < 0 no control message goes along, so the peer's ReceiveWithFd reports -1. MSG_NOSIGNAL
// turns a closed peer into an error instead of SIGPIPE. Success means exactly the one command byte
// went out.
bool SendWithFd(int sock, char cmd, int fd) {
    iovec iov{&cmd, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    for (;;) {
        ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == 1;
    }
}

bool ReceiveWithFd(int sock, char *cmd, int *fd) {
    *fd = -1;
    iovec iov{cmd, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for one descriptor; MSG_CMSG_CLOEXEC marks the received one close-on-exec, so commands
    // run later do not inherit it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(fd, CMSG_DATA(c), sizeof *fd);
    return true;
}

}  // namespace appliance::internal
