// The atomic file writer and the writers that use it: the order in which the
// new file reaches the disk (mode and owner, content synced, rename, directory
// synced), and a target left untouched when any of those steps fails.
#include "platform/fs/atomicfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "platform/keyvalue/keyvalue.h"
#include "platform/servicecfg/servicecfg.h"
#include "support/test_support.h"
#include "updater/boot/bootbackup.h"

namespace {

// The file-system calls that make a write durable, as this process makes them,
// and one of them made to fail on request.
struct Journal {
    bool recording = false;
    std::vector<std::string> events;
    std::string failing;  // the first event that starts with this fails with EIO
};
Journal gJournal;

std::string FdPath(int fd) {
    char link[PATH_MAX] = {};
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : "fd " + std::to_string(fd);
}

// Records `event`; true when it is to fail.
bool Note(const std::string &event) {
    if (!gJournal.recording) return false;
    gJournal.events.push_back(event);
    if (gJournal.failing.empty() || event.compare(0, gJournal.failing.size(), gJournal.failing) != 0) return false;
    gJournal.failing.clear();
    errno = EIO;
    return true;
}

}  // namespace

// These stand in for the C library's functions in this test program: each is recorded, then made.
extern "C" int fsync(int fd) {
    if (Note("fsync " + FdPath(fd))) return -1;
    return static_cast<int>(syscall(SYS_fsync, fd));
}
extern "C" int fchmod(int fd, mode_t mode) {
    char octal[16];
    snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    if (Note("fchmod " + FdPath(fd) + " " + octal)) return -1;
    return static_cast<int>(syscall(SYS_fchmod, fd, mode));
}
extern "C" int chmod(const char *path, mode_t mode) {
    if (Note(std::string("chmod ") + path)) return -1;
    return static_cast<int>(syscall(SYS_chmod, path, mode));
}
extern "C" int fchown(int fd, uid_t uid, gid_t gid) {
    if (Note("fchown " + FdPath(fd))) return -1;
    return static_cast<int>(syscall(SYS_fchown, fd, uid, gid));
}
extern "C" int rename(const char *from, const char *to) {
    if (Note(std::string("rename ") + from + " " + to)) return -1;
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}
extern "C" int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags) {
    if (Note(std::string("rename ") + from + " " + to)) return -1;
    return static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

namespace {

// One writer of the code base, writing `target` in `dir`; 0 on success.
struct Writer {
    const char *name;
    const char *file;  // the target's name in the directory
    std::function<int(const std::string &dir)> write;
    std::vector<std::string> steps;  // journal of a write, TEMP standing for the temporary file
};

std::vector<Writer> Writers() {
    return {
        {"atomic writer", "plain", [](const std::string &dir) {
             return FileWriteAtomic((dir + "/plain").c_str(), "new content", ATOMIC_FILE_ATTRS{0640}) ==
                            ATOMIC_WRITE_STEP::None ? 0 : -1;
         },
         {"fchmod TEMP 0640", "fsync TEMP", "rename TEMP TARGET", "fsync DIR"}},
        {"service store", "svc.cfg", [](const std::string &dir) {
             json_object *obj = json_object_new_object();
             json_object_object_add(obj, "auto_start", json_object_new_boolean(1));
             int rc = VELMServiceCfgRootObjectSetByPath((dir + "/svc.cfg").c_str(), obj);
             json_object_put(obj);
             return rc;
         },
         {"fchmod TEMP 0644", "fsync TEMP", "rename TEMP TARGET", "fsync DIR"}},
        {"key-value writer", "kv.conf", [](const std::string &dir) {
             return VLIBCFileSetKeyValue((dir + "/kv.conf").c_str(), "key", "new", nullptr) == 1 ? 0 : -1;
         },
         {"fchown TEMP", "fchmod TEMP 0600", "fsync TEMP", "rename TEMP TARGET", "fsync DIR"}},
        {"backup completion record", ".complete", [](const std::string &dir) {
             BOOT_BACKUP_RECORD record;
             record.rows = {{"zImage", true}};
             return UPDTBootBackupRecordWrite(dir.c_str(), record) ? 0 : -1;
         },
         {"fchmod TEMP 0644", "fsync TEMP", "rename TEMP TARGET", "fsync DIR"}},
    };
}

// The journal with the paths of this write replaced by TEMP, TARGET and DIR.
std::vector<std::string> Normalized(const std::vector<std::string> &events, const std::string &dir, const char *file) {
    const std::string target = dir + "/" + file;
    const std::regex temp(std::regex_replace(target, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + R"(\.[A-Za-z0-9]{6})");
    std::vector<std::string> out;
    for (std::string e : events) {
        e = std::regex_replace(e, temp, "TEMP");
        size_t at;
        while ((at = e.find(target)) != std::string::npos) e.replace(at, target.size(), "TARGET");
        while ((at = e.find(dir)) != std::string::npos) e.replace(at, dir.size(), "DIR");
        out.push_back(e);
    }
    return out;
}

// Each writer gives the new file its mode and content on disk before it takes the
// target's place, and syncs the directory after: a power cut leaves the old file or the new.
TEST(AtomicFile, EveryWriterMakesTheNewFileDurableBeforeItReplacesTheOld) {
    for (const Writer &w : Writers()) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        WriteFile(dir / w.file, "key=old\n");
        ASSERT_EQ(::chmod((dir / w.file).c_str(), 0600), 0);
        gJournal = Journal{true, {}, ""};
        int rc = w.write(dir.path());
        gJournal.recording = false;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(Normalized(gJournal.events, dir.path(), w.file), w.steps);
        EXPECT_EQ(dir.Names(), (std::set<std::string>{w.file})) << "a temporary file is left";
        EXPECT_NE(ReadFile(dir / w.file), "key=old\n");
    }
}

// A failure at any step before the rename leaves the old file as it was, and nothing else.
TEST(AtomicFile, TargetUntouchedWhenAStepFails) {
    for (const char *failing : {"fchmod", "fsync", "rename"}) {
        for (const Writer &w : Writers()) {
            SCOPED_TRACE(std::string(w.name) + ", failing " + failing);
            TempDir dir;
            WriteFile(dir / w.file, "key=old\n");
            ASSERT_EQ(::chmod((dir / w.file).c_str(), 0600), 0);
            gJournal = Journal{true, {}, failing};
            int rc = w.write(dir.path());
            gJournal.recording = false;
            EXPECT_NE(rc, 0);
            EXPECT_EQ(ReadFile(dir / w.file), "key=old\n");
            struct stat st {};
            ASSERT_EQ(stat((dir / w.file).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(dir.Names(), (std::set<std::string>{w.file}));
        }
    }
}

TEST(AtomicFile, NoReplaceLinksAndCreatedMode) {
    TempDir dir;
    // Without replace an existing file stays.
    WriteFile(dir / "taken", "old");
    ATOMIC_FILE_ATTRS once{0644};
    once.replace = false;
    EXPECT_EQ(FileWriteAtomic((dir / "taken").c_str(), "new", once), ATOMIC_WRITE_STEP::Rename);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFile(dir / "taken"), "old");
    EXPECT_EQ(FileWriteAtomic((dir / "fresh").c_str(), "new", once), ATOMIC_WRITE_STEP::None);
    EXPECT_EQ(ReadFile(dir / "fresh"), "new");

    // A link in the target's place is replaced, never written through.
    WriteFile(dir / "elsewhere", "keep");
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(FileWriteAtomic((dir / "link").c_str(), "new", ATOMIC_FILE_ATTRS{0644}), ATOMIC_WRITE_STEP::None);
    EXPECT_EQ(ReadFile(dir / "elsewhere"), "keep");
    struct stat st {};
    ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // The mode of a created file follows the umask, as open(2) with 0666 would.
    mode_t old = umask(027);
    EXPECT_EQ(FileWriteAtomic((dir / "masked").c_str(), "", ATOMIC_FILE_ATTRS{kAtomicFileModeFromUmask}),
              ATOMIC_WRITE_STEP::None);
    umask(old);
    ASSERT_EQ(stat((dir / "masked").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A directory that does not exist: nothing is created.
    EXPECT_EQ(FileWriteAtomic((dir / "none/file").c_str(), "x", ATOMIC_FILE_ATTRS{0644}), ATOMIC_WRITE_STEP::Create);
}

}  // namespace
