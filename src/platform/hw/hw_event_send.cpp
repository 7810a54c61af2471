/*
 * Sends a hardware event one of two ways, chosen by the cached "supportuart2" model flag. Without
 * it, the event, length and text go to the BIOS device in a 144-byte ioctl message. With it, only
 * the event is used: it is looked up in a small table and its one command byte is written to the
 * second serial port after that port is set to 9600 8N1.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/hw/hw.h"
#include "platform/proc/proc.h"

namespace {
constexpr const char kModule[] = "hw_event_send.c";

// Maps an event code to the byte written on the serial port.
struct SerialCommand {
    int64_t event;
    unsigned char command;
};
constexpr SerialCommand kSerialCommands[] = {
    {0x5500, 0x71},  // remote-control power on
    {0x5600, 0x70},  // remote-control power off
};

int SendOverDevice(int64_t event, int64_t length, const char *text) {
    VELM_HW_EVENT_MSG msg{};
    msg.event = event;
    msg.length = length;
    // The copy is capped at 127 bytes so that the zeroed last byte still ends the text; for
    // example, length 200 copies 127. Up to that many bytes are read from text.
    if (text) memcpy(msg.text, text, static_cast<size_t>(std::min<int64_t>(length, sizeof msg.text - 1)));
    UniqueFd bios(VELMBiosOpen());
    if (!bios) return -1;
    // The ioctl's own result is returned, and the descriptor is closed on return.
    return ioctl(bios.get(), VELM_BIOS_IOCTL_EVENT, &msg);
}

int SendOverSerial(int64_t event) {
    const SerialCommand *cmd = nullptr;
    for (const SerialCommand &c : kSerialCommands) {
        // Each entry is compared, so with duplicate codes the last match would win.
        if (c.event == event) cmd = &c;
    }
    // An event without a command byte is not sent at all.
    if (!cmd) {
        VLOG("no uart2 command for event 0x%llx", static_cast<long long>(event));
        return -1;
    }
    UniqueFd port(open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!port) {
        int err = errno;
        syslog(LOG_ERR, "open uart2 error, error=(%d)%s", err, strerror(err));
        return -1;
    }
    if (VELMUart2Setup(port.get()) != 0) return -1;
    if (VLIBCProcWrite(port.get(), &cmd->command, 1) < 1) {
        int err = errno;
        syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", err, strerror(err));
        return -1;
    }
    return 0;
}
}  // namespace

int VELMHwEventSend(int64_t event, int64_t length, const char *text) {
    // A nonzero length needs text; length 0 with null text passes this check.
    if (length != 0 && !text) return -1;
    bool serial = VELMConfSupportUart2();
    // Checked after the flag is read, so a negative length still computes it.
    if (length < 0) return 0;
    return serial ? SendOverSerial(event) : SendOverDevice(event, length, text);
}
