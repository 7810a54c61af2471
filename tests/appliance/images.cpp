// Disk images of the appliance's partitions, made with the host's tools.
#include "images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "internal.h"

namespace appliance {
using namespace internal;

namespace {

std::string Relative(const std::string &path) {
    // Strips every leading '/', so "/a/b" becomes "a/b" and "/" becomes an empty string.
    size_t start = path.find_first_not_of('/');
    return start == std::string::npos ? "" : path.substr(start);
}

bool Tool(const std::vector<std::string> &argv) {
    std::string output;
    int rc = RunTool(argv, output);
    if (rc != 0) std::fprintf(stderr, "appliance: %s failed (%d): %s\n", argv[0].c_str(), rc, output.c_str());
    return rc == 0;
}

void PutLe32(unsigned char *p, uint64_t v) {
    // Stores the low 32 bits little-endian, lowest byte first.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

/// A classic MBR: no boot code, LBA-only entries, signature 55 AA.
std::string MasterBootRecord(const DiskSpec &disk) {
    unsigned char mbr[512] = {};
    // At most four entries fit, at offset 0x1BE and 16 bytes each. A first byte of 0 marks the
    // entry as not bootable.
    for (size_t i = 0; i < disk.partitions.size() && i < 4; ++i) {
        unsigned char *e = mbr + 0x1BE + 16 * i;
        const DiskPartition &p = disk.partitions[i];
        e[0] = 0x00;
        e[1] = 0xFE, e[2] = 0xFF, e[3] = 0xFF;
        e[4] = p.id;
        e[5] = 0xFE, e[6] = 0xFF, e[7] = 0xFF;
        PutLe32(e + 8, p.start);
        PutLe32(e + 12, p.sectors);
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    return std::string(reinterpret_cast<char *>(mbr), sizeof mbr);
}

}  // namespace

int RunTool(const std::vector<std::string> &argv, std::string &output) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t child = fork();
    // In the child, stdout and stderr share the pipe and stdin comes from /dev/null. The tool runs
    // with a fixed environment, and 127 is the exit code when exec fails.
    if (child == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        std::vector<char *> args;
        args.reserve(argv.size() + 1);
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        char *env[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                       const_cast<char *>("MTOOLS_SKIP_CHECK=1"), const_cast<char *>("LANG=C"), nullptr};
        execvpe(args[0], args.data(), env);
        _exit(127);
    }
    // The write end is closed in the parent first, so ReadAll sees end-of-file once the child and
    // its descendants exit.
    close(p[1]);
    if (child < 0) {
        close(p[0]);
        return -1;
    }
    output += ReadAll(p[0]);
    close(p[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool ended by a signal yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool StageFiles(const std::string &dir, const std::vector<FileSpec> &files) {
    if (!MkdirP(dir, 0755)) return false;
    for (const FileSpec &f : files) {
        std::string path = dir + "/" + Relative(f.path);
        if (!MkdirP(Dirname(path), 0755)) return false;
        // The mode given to open is reduced by the umask, so fchmod sets it exactly. A failing
        // close also counts as failure.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, f.mode);
        if (fd < 0) return false;
        bool ok = WriteAll(fd, f.content.data(), f.content.size()) && fchmod(fd, f.mode) == 0;
        if (close(fd) != 0 || !ok) return false;
    }
    return true;
}

bool MakeExtImage(const std::string &image, const std::string &stage, const char *type, uint64_t sizeKiB,
                  const std::vector<FileSpec> &files, uint64_t offset) {
    if (!StageFiles(stage, files)) return false;
    // With an offset the image already exists (the disk image), so it is not truncated.
    if (offset == 0 && !Tool({"truncate", "-s", std::to_string(sizeKiB) + "K", image})) return false;
    std::string extended = "root_owner=0:0,nodiscard";
    if (offset) extended += ",offset=" + std::to_string(offset);
    std::vector<std::string> argv{"mke2fs", "-q", "-F", "-t", type, "-b", "1024", "-m", "0", "-E", extended};
    if (std::string(type) == "ext4") argv.insert(argv.end(), {"-O", "^has_journal"});
    // With -b 1024 the trailing count sizeKiB is the block count, and -d fills the file system
    // from the staging folder.
    argv.insert(argv.end(), {"-d", stage, image, std::to_string(sizeKiB)});
    return Tool(argv);
}

bool MakeFatImage(const std::string &image, const std::string &stage, uint64_t sizeKiB,
                  const std::vector<FileSpec> &files) {
    // The old image is removed first because mkfs.vfat -C creates a new file.
    unlink(image.c_str());
    if (!Tool({"mkfs.vfat", "-C", image, std::to_string(sizeKiB)})) return false;
    if (files.empty()) return true;
    if (!StageFiles(stage, files)) return false;
    std::set<std::string> top;
    for (const FileSpec &f : files) {
        std::string rel = Relative(f.path);
        // Only top-level names are collected, such as "EFI" from "EFI/boot/grub.conf". mcopy -s
        // then copies each one recursively into the root, and the set copies each name only once.
        top.insert(rel.substr(0, rel.find('/')));
    }
    std::vector<std::string> argv{"mcopy", "-i", image, "-s", "-Q", "-m"};
    for (const std::string &t : top) argv.push_back(stage + "/" + t);
    argv.push_back("::/");
    return Tool(argv);
}

bool MakeDiskImage(const std::string &image, const DiskSpec &disk) {
    uint64_t sectors = disk.sectors;
    // The image covers the declared size or the end of the last partition, whichever is larger.
    // For InstalledSystem the last partition ends at 9176832 + 7600384 = 16777216 sectors, 8 GiB,
    // and ftruncate leaves the file sparse.
    for (const DiskPartition &p : disk.partitions) sectors = std::max(sectors, p.start + p.sectors);
    const std::string mbr = MasterBootRecord(disk);
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, static_cast<off_t>(sectors * 512)) == 0 &&
              pwrite(fd, mbr.data(), mbr.size(), 0) == static_cast<ssize_t>(mbr.size());
    return close(fd) == 0 && ok;
}

}  // namespace appliance
