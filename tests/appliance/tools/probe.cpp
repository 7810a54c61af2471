// Probe of the appliance self-test: exercises every simulated interface from
// inside, as the updater would, and prints "ok NAME" or "FAIL NAME: why" per
// check. The exit status is the number of failed checks.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Count of failed checks; main returns it as the exit status, so any failing check makes the probe
// exit nonzero.
int failures = 0;

// Prints one line per check. The reason is printed only on failure, although callers always build
// it.
void Report(const char *name, bool ok, const std::string &why = "") {
    if (ok) {
        std::printf("ok %s\n", name);
    } else {
        std::printf("FAIL %s: %s\n", name, why.c_str());
        ++failures;
    }
}

// Callers take this right after the call they check, so the message only describes that call when
// it failed.
std::string Errno() { return std::strerror(errno); }

// Returns the whole file, or the error text in angle brackets when the file can't be opened. That
// text never equals an expected content, and it appears in the failure reason.
std::string ReadText(const char *path) {
    std::string s;
    FILE *f = std::fopen(path, "r");
    if (!f) return "<" + Errno() + ">";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// Partition 2 must mount as ext2 and show its kernel file. Partition 1 must be refused as ext2,
// then mount as vfat, read back its file, take a write and unmount.
void BootPartitions() {
    mkdir("/tmp/bootmnt", 0777);
    bool ext2 = mount("/dev/velmboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr) == 0;
    Report("mount-boot-ext2", ext2, Errno());
    if (ext2) {
        Report("read-boot", ReadText("/tmp/bootmnt/zImage") == "kernel", ReadText("/tmp/bootmnt/zImage"));
        umount("/tmp/bootmnt");
    }
    // Cleared so that a leftover errno can't turn into a false EBUSY here.
    errno = 0;
    // Failing with EBUSY would mean the mount point was still occupied, not that the type was
    // rejected, so EBUSY does not count as refused.
    bool refused = mount("/dev/velmboot1", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr) != 0 && errno != EBUSY;
    Report("factory-not-ext2", refused, "ext2 mount of the FAT partition: " + Errno());
    bool vfat = mount("/dev/velmboot1", "/tmp/bootmnt", "vfat", MS_SILENT, nullptr) == 0;
    Report("mount-factory-vfat", vfat, Errno());
    if (vfat) {
        Report("read-factory", ReadText("/tmp/bootmnt/grub_cksum.velm") == "grub", ReadText("/tmp/bootmnt/grub_cksum.velm"));
        FILE *f = std::fopen("/tmp/bootmnt/written.txt", "w");
        bool wrote = f && std::fputs("from probe", f) >= 0;
        // Buffered data reaches the partition only at fclose, so a failing close fails the write
        // check.
        if (f) wrote &= std::fclose(f) == 0;
        Report("write-factory", wrote, Errno());
        Report("umount-factory", umount("/tmp/bootmnt") == 0, Errno());
    }
}

// Reads the byte size of /dev/md0 through BLKGETSIZE64. The size is printed even on failure, where
// it stays 0.
void BlockSize() {
    int fd = open("/dev/md0", O_RDONLY);
    uint64_t bytes = 0;
    bool ok = fd >= 0 && ioctl(fd, BLKGETSIZE64, &bytes) == 0;
    if (fd >= 0) close(fd);
    std::printf("md0 %llu\n", static_cast<unsigned long long>(bytes));
    Report("blkgetsize64", ok, Errno());
}

void Sfdisk() {
    // Asks for partition 3 only. The check needs at least one output line and a zero exit status;
    // fgets keeps the line's newline for the printf below.
    FILE *p = popen("/sbin/sfdisk -l -uS -N3 /dev/sda", "r");
    char line[256] = {};
    bool ok = p && std::fgets(line, sizeof line, p);
    if (p) ok &= pclose(p) == 0;
    std::printf("sfdisk %s", line);
    Report("sfdisk", ok, "no line");
}

void Cksum() {
    const char data[] = "The quick brown fox jumps over the lazy dog\n";
    FILE *f = std::fopen("/tmp/probe.bin", "w");
    std::fwrite(data, 1, sizeof data - 1, f);
    std::fclose(f);
    // zlib's CRC-32 of the 44 bytes, starting from 0. The expected line is "CRC 44
    // /tmp/probe.bin", so cksum -o 3 must print the same value in decimal with the byte count.
    unsigned long want = crc32(0L, reinterpret_cast<const Bytef *>(data), sizeof data - 1);
    char expect[128];
    std::snprintf(expect, sizeof expect, "%lu %zu /tmp/probe.bin\n", want, sizeof data - 1);
    FILE *p = popen("/usr/bin/cksum -o 3 /tmp/probe.bin", "r");
    char line[256] = {};
    bool ok = p && std::fgets(line, sizeof line, p);
    if (p) ok &= pclose(p) == 0;
    Report("cksum", ok && std::strcmp(line, expect) == 0, std::string("got ") + line + " want " + expect);
}

void Bios() {
    int fd = open("/dev/velmbios", O_RDWR);
    Report("bios-open", fd >= 0, Errno());
    if (fd < 0) return;
    // The request results are only printed, not judged; the one real check is that TCGETS below is
    // rejected.
    int query = ioctl(fd, 0xC0044BDA, nullptr);
    std::printf("bios-query %d\n", query);
    // Layout: an 8-byte code at offset 0, an 8-byte length of 5 at offset 8, then the 5 payload
    // bytes at 16. The remaining bytes stay zero.
    unsigned char msg[144] = {};
    int64_t code = 0x5500, length = 5;
    std::memcpy(msg, &code, 8);
    std::memcpy(msg + 8, &length, 8);
    std::memcpy(msg + 16, "probe", 5);
    int event = ioctl(fd, 0xC0904B01, msg);
    std::printf("bios-event %d\n", event);
    Report("bios-other-request", ioctl(fd, TCGETS, nullptr) < 0, "an unrelated request was answered");
    close(fd);
}

void Serial() {
    int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
    Report("serial-open", fd >= 0, Errno());
    if (fd < 0) return;
    struct termios t;
    // If the current settings can't be read, the port is configured from all-zero settings.
    if (tcgetattr(fd, &t) != 0) std::memset(&t, 0, sizeof t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    // No canonical mode, echo or signal keys, so the byte goes out raw.
    t.c_lflag = 0;
    tcsetattr(fd, TCSANOW, &t);
    Report("serial-write", write(fd, "q", 1) == 1, Errno());
    close(fd);
}

void InstallFlag() {
    bool ok = true;
    // Writes "1" and then "0", each through a fresh open, so the flag ends cleared; any failed
    // open or write fails the check.
    for (const char *c : {"1", "0"}) {
        int fd = open("/proc/sys/kernel/velm_install_flag", O_RDWR);
        ok &= fd >= 0 && write(fd, c, 1) == 1;
        if (fd >= 0) close(fd);
    }
    Report("install-flag", ok, Errno());
}

void Semaphore() {
    // IPC_EXCL makes semget fail when a semaphore with this key already exists, so success means
    // none was left behind. The probe does not remove the one it creates.
    int id = semget(0x09335808, 1, IPC_CREAT | IPC_EXCL | 0666);
    Report("semaphore-fresh", id >= 0, "boot semaphore exists already: " + Errno());
}

}  // namespace

int main() {
    openlog("probe", LOG_PID, LOG_USER);
    // Logged first, with the source line, so the fixture can see that syslog messages reach it.
    syslog(LOG_ERR, "probe.c:%d syslog reaches the fixture", __LINE__);
    BootPartitions();
    BlockSize();
    Sfdisk();
    Cksum();
    Bios();
    Serial();
    InstallFlag();
    Semaphore();
    return failures;
}
