#include <termios.h>

#include "platform/hw/hw.h"

namespace {
[[maybe_unused]] constexpr const char kModule[] = "uart2_setup.c";
}  // namespace

// Puts the descriptor in raw 9600 8N1 mode without flow control.
int VELMUart2Setup(int fd) {
    if (fd < 0) return -1;
    termios tio{};
    // When reading fails, settings start from all zeros.
    if (tcgetattr(fd, &tio) != 0) tio = termios{};
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    // What applying reports is not looked at.
    (void)tcsetattr(fd, TCSANOW, &tio);
    return 0;
}
