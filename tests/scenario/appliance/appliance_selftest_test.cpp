// Self-test of the simulated appliance: a static probe program exercises every
// interface from inside, and the fixture checks what it recorded.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <termios.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace {

TEST_F(ApplianceTest, ProbeProvesEveryInterface) {
    // Configures every interface the probe touches: both boot partitions, a three-partition disk,
    // md0 and fixed BIOS answers.
    config.bootPartition = appliance::PartitionSpec{4096, {{"zImage", "kernel"}}};
    config.factoryPartition = appliance::PartitionSpec{2048, {{"grub_cksum.velm", "grub"}}};
    appliance::DiskSpec disk;
    disk.partitions = {{2048, 4096, 0x83}, {6144, 2048, 0x82}, {8192, 8192, 0xfd}};
    config.disk = disk;
    config.md0KiB = 2048;
    config.biosQueryAnswer = 2;
    config.biosEventAnswer = 0;
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(app->CopyIn(appliance::Appliance::ToolBinary("probe"), "/usr/local/bin/probe"));

    appliance::RunResult r = app->Run({"/usr/local/bin/probe"}, {"/", "", 60});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    // md0's 2048 KiB is reported in bytes: 2048 * 1024 = 2097152.
    EXPECT_NE(r.out.find("md0 2097152\n"), std::string::npos) << r.out;
    // The third partition starts at 8192 and has 8192 sectors, so it ends at 8192 + 8192 - 1 =
    // 16383.
    EXPECT_NE(r.out.find("sfdisk /dev/sda3  8192  16383  8192  fd  Linux raid autodetect\n"), std::string::npos)
        << r.out;
    // The probe prints back the configured answers: query 2 and event 0.
    EXPECT_NE(r.out.find("bios-query 2\nbios-event 0\n"), std::string::npos) << r.out;

    // The FAT partition was served through FUSE and the probe's write reached the image.
    ASSERT_EQ(app->ServedMounts().size(), 1u);
    EXPECT_EQ(app->ServedMounts()[0], "vfat /dev/velmboot1 /tmp/bootmnt");
    EXPECT_EQ(app->ReadPartitionFile("/dev/velmboot1", "written.txt").value_or("<missing>"), "from probe");

    // Requests are recorded in order; the second carries a 144-byte message, from which the code,
    // length and text are decoded.
    const auto &bios = app->BiosRequests();
    ASSERT_EQ(bios.size(), 2u);
    EXPECT_EQ(bios[0].request, 0xC0044BDAu);
    EXPECT_EQ(bios[1].request, 0xC0904B01u);
    EXPECT_EQ(bios[1].message.size(), 144u);
    EXPECT_EQ(bios[1].EventCode(), 0x5500);
    EXPECT_EQ(bios[1].EventLength(), 5);
    EXPECT_EQ(bios[1].EventText(), "probe");

    // The probe wrote one byte to the serial port. The port must be set to 9600 baud, 8 data bits,
    // one stop bit, no parity and no hardware flow control, with CLOCAL set and no local-mode
    // flags.
    EXPECT_EQ(app->SerialBytes(), "q");
    auto tio = app->SerialSettings();
    ASSERT_TRUE(tio.has_value());
    EXPECT_EQ(cfgetospeed(&*tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio->c_cflag & (CSIZE | CSTOPB | PARENB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(tio->c_cflag & CLOCAL);
    EXPECT_EQ(tio->c_lflag, 0u);

    // The probe's two install-flag writes are recorded in order.
    EXPECT_EQ(app->InstallFlagWrites(), "10");
    bool logged = false;
    for (const appliance::SyslogLine &l : app->Syslog())
        logged |= l.priority == LOG_ERR && l.message.find("syslog reaches the fixture") != std::string::npos;
    EXPECT_TRUE(logged) << SyslogDump();
}

TEST_F(ApplianceTest, BiosAnswersFollowTheTest) {
    config.serialPort = false;
    ASSERT_NO_FATAL_FAILURE(Start());
    // A negative event answer makes that ioctl return -1 with errno 3, so the result is 7 * 100 +
    // (-1) = 699.
    app->SetBiosAnswers(7, -3);
    appliance::InsideResult r = app->RunInside([] {
        int fd = open("/dev/velmbios", O_RDWR);
        unsigned char msg[144] = {};
        int a = ioctl(fd, 0xC0044BDA, nullptr);
        int b = ioctl(fd, 0xC0904B01, msg);
        return a * 100 + b;
    });
    // A negative answer fails the request with that errno, as a driver's would.
    EXPECT_EQ(r.result, 7 * 100 - 1);
    // The third argument makes the query fail with EIO.
    app->SetBiosAnswers(2, 0, EIO);
    r = app->RunInside([] {
        int fd = open("/dev/velmbios", O_RDWR);
        return ioctl(fd, 0xC0044BDA, nullptr) == -1 && errno == EIO ? 0 : 1;
    });
    EXPECT_EQ(r.result, 0);
    // Two requests from the first run and one from the second: the record spans runs.
    EXPECT_EQ(app->BiosRequests().size(), 3u);
    // With the serial port off, no serial device node is created.
    EXPECT_FALSE(app->Exists("/dev/ttyS1"));
}

TEST_F(ApplianceTest, CksumStandInMatchesZlib) {
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        std::string content;
    } cases[] = {{""}, {"a"}, {std::string(70000, '\xA5')}, {std::string("bin\0ary", 7)}};
    for (const Case &c : cases) {
        ASSERT_TRUE(app->WriteFile("/tmp/f", c.content));
        unsigned long crc = crc32(0L, reinterpret_cast<const Bytef *>(c.content.data()),
                                  static_cast<uInt>(c.content.size()));
        appliance::RunResult r = app->Run({"/usr/bin/cksum", "-o", "3", "/tmp/f"});
        EXPECT_EQ(r.exitCode, 0);
        // The output must be zlib's CRC-32 in decimal, then the byte count, then the path as
        // given.
        EXPECT_EQ(r.out, std::to_string(crc) + " " + std::to_string(c.content.size()) + " /tmp/f\n");
    }
}

TEST_F(ApplianceTest, SfdiskStandInReadsTheMasterBootRecord) {
    appliance::DiskSpec disk;
    disk.partitions = {{2048, 4980480, 0xfd}, {4982528, 4194304, 0x82}, {9176832, 7600384, 0xfd}};
    config.disk = disk;
    config.md0KiB = 1024;
    ASSERT_NO_FATAL_FAILURE(Start());
    // Each row's end column is start + count - 1: 2048 + 4980480 - 1 = 4982527, and 9176832 +
    // 7600384 - 1 = 16777215. An empty slot prints zeros and a dash. md0 has no table and -N5 is
    // past the four primary slots, so both exit 1 with no output.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char *out;
    } cases[] = {
        {{"-l", "-uS", "-N1", "/dev/sda"}, 0, "/dev/sda1  2048  4982527  4980480  fd  Linux raid autodetect\n"},
        {{"-l", "-uS", "-N2", "/dev/sda"}, 0, "/dev/sda2  4982528  9176831  4194304  82  Linux swap / Solaris\n"},
        {{"-l", "-uS", "-N3", "/dev/sda"}, 0, "/dev/sda3  9176832  16777215  7600384  fd  Linux raid autodetect\n"},
        {{"-l", "-uS", "-N4", "/dev/sda"}, 0, "/dev/sda4  0  -  0  0  Empty\n"},
        {{"-l", "-uS", "-N1", "/dev/md0"}, 1, ""},  // no partition table
        {{"-l", "-uS", "-N5", "/dev/sda"}, 1, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{"/sbin/sfdisk"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        appliance::RunResult r = app->Run(argv);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[2] << " " << c.args[3];
        EXPECT_EQ(r.out, c.out) << c.args[2] << " " << c.args[3];
    }
}

}  // namespace
