// Platform queries inside the simulated appliance: model flags, the dual-head
// markers, the system partition device, hardware version and revision, and
// hardware events. Every RunInside child is a fresh process, so the
// per-process answers start uncomputed there (the test process never asks).
#include "platform/hw/hw.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

namespace {

// Defaults file that the model flags and the dual-head answer are read from inside the appliance;
// the cases below rewrite or remove it before each child runs.
constexpr const char kDefaults[] = "/etc.defaults/velminfo.conf";

// Truncates or creates path and writes text from inside a child. A write error that only shows
// when the buffer is flushed still makes it return false, because the result comes from fclose.
// The serial test uses it with "" to create the empty file that becomes a bind-mount target.
bool WriteInside(const char *path, const std::string &text) {
    FILE *f = fopen(path, "w");
    if (!f) return false;
    fputs(text.c_str(), f);
    return fclose(f) == 0;
}

// A failed check inside the appliance prints its text and gives 1000 + line.
#define INSIDE_CHECK(cond)                                                \
    do {                                                                  \
        if (!(cond)) {                                                    \
            fprintf(stderr, "line %d: check failed: %s\n", __LINE__, #cond); \
            return 1000 + __LINE__;                                       \
        }                                                                 \
    } while (0)

// In these cases a value counts only when it is exactly yes in any letter case. Quotes are
// optional and blanks around the key and value are allowed, but "yes " inside quotes is not. uart2
// reads true only in the case where raid is also yes. The system device is /dev/md0 when raid is
// supported and /dev/sda1 otherwise.
TEST_F(ApplianceTest, ModelFlagsLetterCaseAndSystemDevice) {
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char *defaults;
        bool raid, uart2, usbhaven;
        const char *device;
    } cases[] = {
        {"supportraid=\"YES\"\n", true, false, false, "/dev/md0"},
        {"supportraid=\"yes\"\nsupportuart2=\"yes\"\nusbhaven=\"yes\"\n", true, true, true, "/dev/md0"},
        {"supportuart2=\"YES\"\nusbhaven=\"YES\"\n", false, false, true, "/dev/sda1"},
        {"supportraid=\"no\"\nsupportuart2=\"Yes\"\nusbhaven=\"yEs\"\n", false, false, true, "/dev/sda1"},
        {"supportraid=\"yesss\"\nusbhaven =  YES \n", false, false, true, "/dev/sda1"},
        {"usbhaven=\"yes \"\n", false, false, false, "/dev/sda1"},
        {"unique=\"x\"\n", false, false, false, "/dev/sda1"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(app->WriteFile(kDefaults, c.defaults));
        // The child prints the device path for r.out and packs the flags into its exit result:
        // raid 1, uart2 2, usbhaven 4. For example, the second case gives 1|2|4 = 7. It returns -1
        // if the path cannot be read.
        appliance::InsideResult r = app->RunInside([] {
            char device[32];
            if (VELMDiskSysDevicePathGet(device, sizeof device) != 0) return -1;
            int bits = (VELMConfSupportRaid() ? 1 : 0) | (VELMConfSupportUart2() ? 2 : 0) | (VELMConfIsUsbhaven() ? 4 : 0);
            printf("%s", device);
            return bits;
        });
        ASSERT_TRUE(r.completed) << r.err;
        EXPECT_EQ(r.result, (c.raid ? 1 : 0) | (c.uart2 ? 2 : 0) | (c.usbhaven ? 4 : 0)) << c.defaults;
        EXPECT_EQ(r.out, c.device) << c.defaults;
    }

    // Without the defaults file every flag reads as false.
    ASSERT_TRUE(app->Remove(kDefaults));
    // A fresh child after the removal, so no answer can come from an earlier read.
    appliance::InsideResult r = app->RunInside(
        [] { return (VELMConfSupportRaid() ? 1 : 0) | (VELMConfSupportUart2() ? 2 : 0) | (VELMConfIsUsbhaven() ? 4 : 0); });
    EXPECT_TRUE(r.completed && r.result == 0) << r.err;
}

// With raid the path is "/dev/md0". A size of 5 keeps four characters and the terminator, and byte
// 5 must stay 'x'. A null buffer, a zero size or a negative size each give -1, and the syslog
// records the message checked below.
TEST_F(ApplianceTest, DevicePathBufferRules) {
    config.defaultsInfo = "supportraid=\"yes\"\n";
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::InsideResult r = app->RunInside([] {
        char small[6];
        // The 'x' fill shows any write past the given size.
        memset(small, 'x', sizeof small);
        INSIDE_CHECK(VELMDiskSysDevicePathGet(small, 5) == 0 && strcmp(small, "/dev") == 0 && small[5] == 'x');
        INSIDE_CHECK(VELMDiskSysDevicePathGet(nullptr, 10) == -1);
        INSIDE_CHECK(VELMDiskSysDevicePathGet(small, 0) == -1);
        INSIDE_CHECK(VELMDiskSysDevicePathGet(small, -1) == -1);
        return 0;
    });
    EXPECT_TRUE(r.completed && r.result == 0) << r.err;
    EXPECT_TRUE(app->SyslogContains("out put szDevPath can not be NULL and path length can't be zero")) << SyslogDump();
}

// The first query fixes all three answers for the rest of the process. Rewriting the file to drop
// them changes nothing until a new child reads it, and that child sees raid "no", so it returns 0.
TEST_F(ApplianceTest, FlagsAreCachedPerProcess) {
    config.defaultsInfo = "supportraid=\"yes\"\nsupportuart2=\"yes\"\nusbhaven=\"yes\"\n";
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::InsideResult r = app->RunInside([] {
        INSIDE_CHECK(VELMConfSupportRaid() && VELMConfSupportUart2() && VELMConfIsUsbhaven());
        INSIDE_CHECK(WriteInside(kDefaults, "supportraid=\"no\"\n"));
        INSIDE_CHECK(VELMConfSupportRaid() && VELMConfSupportUart2() && VELMConfIsUsbhaven());
        return 0;
    });
    EXPECT_TRUE(r.completed && r.result == 0) << r.err;
    // A new process reads the file anew.
    r = app->RunInside([] { return VELMConfSupportRaid() ? 1 : 0; });
    EXPECT_TRUE(r.completed && r.result == 0) << r.err;
}

// Rules shown by the table: a root-owned /tmp/.dualhead answers 1 and a root-owned
// /tmp/.not.dualhead answers 0, both without reading the file. Otherwise support_dual_head yes in
// any case answers 1 and creates /tmp/.dualhead. Anything else, including a missing key or file,
// answers 0 and creates /tmp/.not.dualhead. The dualAfter and notDualAfter fields are which
// markers exist after the call.
TEST_F(ApplianceTest, DualHeadMarkersDecideBeforeTheDefaultsFile) {
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char *name;
        const char *defaults;  // nullptr: no defaults file
        bool dualMarker, notDualMarker;
        int answer;
        bool dualAfter, notDualAfter;
        // When set, both planted markers are chowned to 65534. The library must delete them and
        // fall back to the file.
        bool markersOfAUser = false;  // the planted markers are uid 65534's
    } cases[] = {
        {"both markers: the first wins, file not read", "support_dual_head=\"no\"\n", true, true, 1, true, true},
        {"not-dual marker", "support_dual_head=\"yes\"\n", false, true, 0, false, true},
        {"file yes in capitals makes the dual marker", "support_dual_head=\"YES\"\n", false, false, 1, true, false},
        {"file no makes the not-dual marker", "support_dual_head=\"no\"\n", false, false, 0, false, true},
        {"key absent", "unique=\"x\"\n", false, false, 0, false, true},
        {"no defaults file", nullptr, false, false, 0, false, true},
        // Anybody can leave a file in /tmp: only root's markers are an answer.
        {"dual marker of a user: removed, file asked", "support_dual_head=\"no\"\n", true, false, 0, false, true, true},
        {"not-dual marker of a user: removed, file asked", "support_dual_head=\"yes\"\n", false, true, 1, true, false,
         true},
    };
    for (const Case &c : cases) {
        // Results are ignored because a marker may not exist from the previous case.
        app->Remove("/tmp/.dualhead");
        app->Remove("/tmp/.not.dualhead");
        if (c.defaults) {
            ASSERT_TRUE(app->WriteFile(kDefaults, c.defaults));
        } else {
            app->Remove(kDefaults);
        }
        for (const auto &[wanted, marker] : {std::pair{c.dualMarker, "/tmp/.dualhead"}, std::pair{c.notDualMarker, "/tmp/.not.dualhead"}}) {
            if (!wanted) continue;
            ASSERT_TRUE(app->WriteFile(marker, ""));
            if (c.markersOfAUser) {
                // -h changes the marker itself rather than anything it might point to.
                ASSERT_EQ(app->Run({"/bin/chown", "-h", "65534:65534", marker}).exitCode, 0);
            }
        }
        appliance::InsideResult r = app->RunInside([] { return VELMConfSupportDualHead(); });
        ASSERT_TRUE(r.completed) << r.err;
        EXPECT_EQ(r.result, c.answer) << c.name;
        EXPECT_EQ(app->Exists("/tmp/.dualhead"), c.dualAfter) << c.name;
        EXPECT_EQ(app->Exists("/tmp/.not.dualhead"), c.notDualAfter) << c.name;
        // Any marker left behind must be root's: user-owned ones were removed, and new ones come
        // from the root child.
        for (const char *marker : {"/tmp/.dualhead", "/tmp/.not.dualhead"}) {
            if (auto st = app->Stat(marker, false)) {
                EXPECT_EQ(st->st_uid, 0u) << c.name << ": " << marker;
            }
        }
    }

    // Within one process the first answer stands when the markers go away.
    app->Remove("/tmp/.not.dualhead");
    ASSERT_TRUE(app->WriteFile("/tmp/.dualhead", ""));
    appliance::InsideResult r = app->RunInside([] {
        // The answer is first * 10 + second. The expected 11 means the second call still returns
        // the cached 1 after its marker was unlinked.
        int first = VELMConfSupportDualHead();
        unlink("/tmp/.dualhead");
        return first * 10 + VELMConfSupportDualHead();
    });
    EXPECT_TRUE(r.completed && r.result == 11) << r.result << r.err;
}

// The file says yes but /tmp is read-only, so the marker cannot be created. The call must still
// answer 1 and log the failure.
TEST_F(ApplianceTest, DualHeadAnswerStandsWhenTheMarkerCannotBeMade) {
    config.defaultsInfo = "support_dual_head=\"yes\"\n";
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::InsideResult r = app->RunInside([] {
        // A read-only /tmp, in this child's own mount namespace.
        INSIDE_CHECK(mount("/tmp", "/tmp", nullptr, MS_BIND, nullptr) == 0);
        INSIDE_CHECK(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0);
        return VELMConfSupportDualHead();
    });
    EXPECT_TRUE(r.completed && r.result == 1) << r.result << r.err;
    // Nothing is created, since the child's /tmp was read-only.
    EXPECT_FALSE(app->Exists("/tmp/.dualhead"));
    EXPECT_TRUE(app->SyslogContains("Failed to touch '/tmp/.dualhead'")) << SyslogDump();
}

// The version is the first line, cut at its first "-j". With no "-j" the line feed is kept. The
// text is truncated to size - 1 bytes (63 for the 64-byte buffer below). An empty or missing file
// gives -1.
TEST_F(ApplianceTest, HardwareVersionFirstLineCutAtDashJ) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // 5000 bytes on one line; only sizeof buf - 1 = 63 of them may come back.
    const std::string big(5000, 'A');
    struct Case {
        const char *name;
        std::string content;  // "<none>": the file is missing
        int result;
        std::string text;
    } cases[] = {
        {"cut at -j", "VS100-j42\n", 0, "VS100"},
        {"first -j only", "VS1-j2-j3\nsecond\n", 0, "VS1"},
        {"no -j keeps the line feed", "VS100\nsecond line\n", 0, "VS100\n"},
        {"no line feed", "VS100", 0, "VS100"},
        {"several KiB on one line", big, 0, big.substr(0, 63)},
        {"empty", "", -1, ""},
        {"missing", "<none>", -1, ""},
    };
    for (const Case &c : cases) {
        const char *file = "/proc/sys/kernel/velm_hw_version";
        if (c.content == "<none>") {
            app->Remove(file);
        } else {
            ASSERT_TRUE(app->WriteFile(file, c.content)) << c.name;
        }
        appliance::InsideResult r = app->RunInside([] {
            char buf[64];
            int rc = VELMHwVersionGet(buf, sizeof buf);
            // Printed only on success, so the failing cases expect empty output.
            if (rc == 0) fputs(buf, stdout);
            return rc;
        });
        ASSERT_TRUE(r.completed) << c.name << r.err;
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(r.out, c.text) << c.name;
    }
    // A null buffer is rejected with -1.
    appliance::InsideResult r = app->RunInside([] { return VELMHwVersionGet(nullptr, 10); });
    EXPECT_TRUE(r.completed && r.result == -1);
}

// Blanks and double quotes around the value are stripped, and the result is truncated to size - 1.
// For example, "r23456" with size 4 gives "r23". An empty file succeeds with "" and a log line; a
// missing file gives -1.
TEST_F(ApplianceTest, HardwareRevisionTrimmed) {
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char *name;
        const char *content;  // nullptr: missing
        int size;             // the caller's buffer (the BIOS update passes 4 bytes)
        int result;
        const char *text;
        const char *logged;
    } cases[] = {
        {"blank r2 blank", " r2 \n", 4, 0, "r2", nullptr},
        {"blanks around r2", "  r2  \n", 16, 0, "r2", nullptr},
        {"quoted", "\"r2\"\n", 16, 0, "r2", nullptr},
        {"longer than the buffer", "r23456\n", 4, 0, "r23", nullptr},
        {"empty", "", 4, 0, "", "file is empty, assuming the first revision."},
        {"missing", nullptr, 4, -1, "", "can't open /proc/sys/kernel/velm_hw_revision."},
    };
    for (const Case &c : cases) {
        const char *file = "/proc/sys/kernel/velm_hw_revision";
        if (c.content) {
            ASSERT_TRUE(app->WriteFile(file, c.content)) << c.name;
        } else {
            app->Remove(file);
        }
        const int size = c.size;
        appliance::InsideResult r = app->RunInside([size] {
            // 16 is the largest size in the table, and buf[16] is the guard.
            char buf[17];  // one guard byte after the largest size
            memset(buf, 'x', sizeof buf);
            int rc = VELMHwRevisionGet(buf, size);
            // buf[size] is the first byte past the caller's buffer: index 4 for size 4. It must
            // still be 'x' even when the value is truncated.
            if (buf[size] != 'x') return -100;  // written past the given size
            if (rc == 0) fputs(buf, stdout);
            return rc;
        });
        ASSERT_TRUE(r.completed) << c.name << r.err;
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(r.out, c.text) << c.name;
        if (c.logged) {
            EXPECT_TRUE(app->SyslogContains(c.logged)) << c.name << "\n" << SyslogDump();
        }
    }
}

// The serial path: "/dev/ttyS1" is the slave of a pty whose master plays the microcontroller.
TEST_F(ApplianceTest, HardwareEventOverTheSerialLink) {
    // supportuart2 is enabled so that the event send takes the serial path.
    config.defaultsInfo = "supportuart2=\"yes\"\n";
    config.serialPort = false;  // the test binds its own pseudo-terminal
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::InsideResult r = app->RunInside([] {
        int master = -1, slave = -1;
        char slaveName[64];
        // The slave name is a /dev/pts path; it is bound over /dev/ttyS1 below so the library
        // opens the pty slave.
        INSIDE_CHECK(openpty(&master, &slave, slaveName, nullptr, nullptr) == 0);
        // A bind mount needs an existing target, so an empty file is made first.
        INSIDE_CHECK(WriteInside("/dev/ttyS1", ""));
        INSIDE_CHECK(mount(slaveName, "/dev/ttyS1", nullptr, MS_BIND, nullptr) == 0);
        // The line starts in another mode so that the setup shows.
        termios tio{};
        // The deliberately wrong settings (115200, parity, two stop bits, hardware flow control,
        // canonical echo) let the checks after the loop prove the library reconfigured the line.
        tcgetattr(slave, &tio);
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        tio.c_cflag |= PARENB | CSTOPB | CRTSCTS;
        tio.c_lflag |= ICANON | ECHO | ISIG;
        tcsetattr(slave, TCSANOW, &tio);
        // A non-blocking master makes read return -1 when nothing was sent, which is what the n <
        // 0 check relies on.
        fcntl(master, F_SETFL, O_NONBLOCK);

        // byte is the single byte expected on the wire. 0x5500 sends 0x71 and 0x5600 sends 0x70. A
        // negative length returns 0 and sends nothing. Length 5 with no text, or the unknown code
        // 0x1234, returns -1 and sends nothing.
        struct Case {
            int64_t event;
            int64_t length;
            const char *text;
            int result;
            int byte;  // -1: nothing sent
        } cases[] = {
            {0x5500, 0, nullptr, 0, 0x71},  {0x5600, 0, nullptr, 0, 0x70}, {0x5500, -1, "x", 0, -1},
            {0x5500, 5, nullptr, -1, -1},   {0x1234, 0, nullptr, -1, -1},
        };
        for (const Case &c : cases) {
            INSIDE_CHECK(VELMHwEventSend(c.event, c.length, c.text) == c.result);
            // 20 ms gives the byte time to reach the master before the non-blocking read.
            usleep(20 * 1000);
            unsigned char got[8];
            ssize_t n = read(master, got, sizeof got);
            if (c.byte < 0) {
                INSIDE_CHECK(n < 0);
            } else {
                INSIDE_CHECK(n == 1 && got[0] == c.byte);
            }
        }
        // After the sends the line must be 9600 baud, 8 data bits, no parity, one stop bit, no
        // flow control, receiver on, modem lines ignored, and fully raw.
        INSIDE_CHECK(tcgetattr(slave, &tio) == 0);
        INSIDE_CHECK(cfgetispeed(&tio) == B9600 && cfgetospeed(&tio) == B9600);
        INSIDE_CHECK((tio.c_cflag & CSIZE) == CS8);
        INSIDE_CHECK(!(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS)));
        INSIDE_CHECK((tio.c_cflag & (CREAD | CLOCAL)) == (CREAD | CLOCAL));
        INSIDE_CHECK(tio.c_lflag == 0);
        // An invalid descriptor is refused.
        INSIDE_CHECK(VELMUart2Setup(-1) == -1);

        // Without the port: logged, -1.
        INSIDE_CHECK(umount("/dev/ttyS1") == 0 && unlink("/dev/ttyS1") == 0);
        INSIDE_CHECK(VELMHwEventSend(0x5500, 0, nullptr) == -1);
        return 0;
    });
    EXPECT_TRUE(r.completed && r.result == 0) << r.result << r.err;
    EXPECT_TRUE(app->SyslogContains("open uart2 error, error=(2)")) << SyslogDump();
}

// The device path as the BIOS device sees it: request 0xC0904B01 with the 144-byte message
// (event code, length, text cut at 127 bytes, zero fill), and the device's answer as the result.
std::string EventMessage(int64_t event, int64_t length, const std::string &text) {
    // The 144 bytes are laid out as follows: bytes 0-7 hold the event code and 8-15 the length,
    // both least significant byte first, and 16-143 the text field. At most 127 text bytes are
    // copied, so byte 143 always stays 0.
    std::string msg(144, '\0');
    for (int i = 0; i < 8; ++i) {
        // For example, event 0x5500 gives msg[0] = 0x00 and msg[1] = 0x55, and the rest are 0.
        msg[i] = static_cast<char>(static_cast<uint64_t>(event) >> (8 * i));
        msg[8 + i] = static_cast<char>(static_cast<uint64_t>(length) >> (8 * i));
    }
    // The copy is the smallest of the text size, the length and 127. Length 3 with "hello" copies
    // "hel"; the 200-byte longText copies 127 'a's.
    size_t n = std::min<size_t>({text.size(), static_cast<size_t>(length), 127});
    msg.replace(16, n, text.substr(0, n));
    return msg;
}

TEST_F(ApplianceTest, HardwareEventOverTheBiosDevice) {
    config.serialPort = false;
    ASSERT_NO_FATAL_FAILURE(Start());
    // 127 'a's, then "bcdefghij", then 64 'z's, 200 bytes in all. Cut at 127 only the 'a's
    // survive, so any spill past the limit would show as 'b'.
    const std::string longText = std::string(127, 'a') + "bcdefghij" + std::string(64, 'z');
    struct Case {
        const char *name;
        int64_t event, length;
        std::optional<std::string> text;
        int answer, error;  // the device's answer to the request, or its errno
        int result;
    } cases[] = {
        {"text", 0x5500, 5, std::string("hello"), 0, 0, 0},
        {"answer is the result", 0x5600, 5, std::string("power"), 7, 0, 7},
        {"length shorter than the text", 0x1234, 3, std::string("hello"), 0, 0, 0},
        {"no text", 0x5500, 0, std::nullopt, 0, 0, 0},
        {"text cut at 127 bytes", 0x7701, static_cast<int64_t>(longText.size()), longText, 0, 0, 0},
        {"length 127 fills the text field", 0x7702, 127, longText, 0, 0, 0},
        {"device refuses", 0x5500, 5, std::string("hello"), -5, 0, -1},
        {"device fails", 0x5500, 5, std::string("hello"), 0, EIO, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        app->SetBiosAnswers(2, c.answer, c.error);
        // Taken before the send so that each case must add exactly one request.
        size_t before = app->BiosRequests().size();
        appliance::InsideResult r = app->RunInside([&c] {
            return VELMHwEventSend(c.event, c.length, c.text ? c.text->c_str() : nullptr);
        });
        ASSERT_TRUE(r.completed) << r.err;
        EXPECT_EQ(r.result, c.result);
        const std::vector<appliance::BiosRequest> &requests = app->BiosRequests();
        ASSERT_EQ(requests.size(), before + 1);
        const appliance::BiosRequest &req = requests.back();
        EXPECT_EQ(req.request, 0xC0904B01u);
        ASSERT_EQ(req.message.size(), 144u);
        // The whole message is compared byte for byte against the layout built by EventMessage.
        EXPECT_EQ(req.message, EventMessage(c.event, c.length, c.text.value_or("")));
        EXPECT_EQ(req.EventCode(), c.event);
        EXPECT_EQ(req.EventLength(), c.length);
        EXPECT_EQ(req.EventText(), c.text.value_or("").substr(0, std::min<size_t>(static_cast<size_t>(c.length), 127)));
        // The last byte is 0 even when the length is 127 or more.
        EXPECT_EQ(req.message[143], '\0');
    }
}

// Argument checks come before the device is opened. Length -3 with no text fails, and length -1
// with text returns 0 without doing anything. Only the length-0 call reaches the open, which fails
// because /dev/velmbios was unlinked.
TEST_F(ApplianceTest, HardwareEventOverTheBiosDeviceWithoutDevice) {
    ASSERT_NO_FATAL_FAILURE(Start());
    appliance::InsideResult r = app->RunInside([] {
        unlink("/dev/velmbios");
        INSIDE_CHECK(VELMBiosOpen() == -1);
        INSIDE_CHECK(VELMHwEventSend(0x5500, -3, nullptr) == -1);  // length without text
        INSIDE_CHECK(VELMHwEventSend(0x5500, -1, "abc") == 0);     // negative: nothing done
        INSIDE_CHECK(VELMHwEventSend(0x5500, 0, nullptr) == -1);   // the device cannot be opened
        return 0;
    });
    EXPECT_TRUE(r.completed && r.result == 0) << r.result << r.err;
}

}  // namespace
