/*
 * Drives the volume-path parser, recursive directory creation, directory listing, the free-space
 * query and the mount-table readers through table-driven gtest cases. The mount-table tests run in
 * a forked child that unshares its mount namespace, mounts a tmpfs as its root and chroots into
 * it. There, tmpfs mounts at fixed paths such as "/volume1" and a hand-written "/proc/mounts" stay
 * out of the host's view. In that child, CHILD_CHECK turns a failed check into exit status 1, and
 * the parent expects 0. Before a call whose recorded error is checked, the error record is cleared
 * with VLIBCErrorRecord(0, nullptr, 0), so VLIBCErrorCode reflects only that call.
 */
#include "platform/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/strlist/strlist.h"
#include "support/test_support.h"

namespace {

// Returns false if the open, the write or the close fails. Checking fclose matters because
// buffered data may only fail to reach the file when it is flushed.
bool WriteFile(const std::string &path, const std::string &content) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    return fclose(f) == 0 && ok;
}

// Copies a string list into a vector so gtest can compare it. It reads exactly count items from
// the list.
std::vector<std::string> Items(const VLIBC_STR_LIST *list) {
    std::vector<std::string> v;
    v.reserve(static_cast<size_t>(list->count));
    for (int i = 0; i < list->count; ++i) v.emplace_back(list->items[i]);
    return v;
}

// ---- checks inside a forked child with a private mount namespace ----
// A failed check prints its text and ends the child with status 1.
#define CHILD_CHECK(cond)                                                             \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "%s:%d check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                                 \
        }                                                                             \
    } while (0)

// Runs fn in a child that has its own mount namespace and a fresh tmpfs as its
// root (so that fixed paths such as "/volume1" can be made there). With
// `mountsText`, "/proc/mounts" is a plain file holding that text; otherwise a
// real proc file system. Nothing reaches the host's mounts. Returns fn's status.
int RunInPrivateRoot(const std::function<int()> &fn, const std::string *mountsText = nullptr) {
    // The temporary directory belongs to the parent. The child leaves through _exit, which runs no
    // destructors, so the directory is removed exactly once, by the parent.
    TempDir dir;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const std::string &root = dir.path();
        // Remounting "/" recursively as private stops the tmpfs and proc mounts below from
        // propagating back into the host's namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("root", root.c_str(), "tmpfs", 0, "mode=0755") != 0 || mkdir((root + "/proc").c_str(), 0755) != 0) {
            perror("private root");
            // Status 2 marks a failed setup, so it can be told apart from a failed check (1) and a
            // pass (0).
            _exit(2);
        }
        if (mountsText) {
            if (!WriteFile(root + "/proc/mounts", *mountsText)) _exit(2);
        } else if (mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) != 0) {
            perror("proc");
            _exit(2);
        }
        // After chroot, absolute paths such as "/volume1" and "/proc/mounts" resolve inside the
        // tmpfs root.
        if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(2);
        _exit(fn());
    }
    int status = -1;
    waitpid(pid, &status, 0);
    // Like a shell, a child killed by a signal is reported as 128 plus the signal number. For
    // example, SIGSEGV (11) becomes 139.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool MountTmpfs(const char *dir, const char *source, unsigned long flags) {
    // An existing directory is accepted as the mount point. Any other mkdir error returns false
    // without attempting the mount.
    return mkdir(dir, 0755) == 0 || errno == EEXIST ? mount(source, dir, "tmpfs", flags, nullptr) == 0 : false;
}

// ---- volume paths ----

TEST(VolumePathParse, ClassesAndNumbers) {
    struct Case {
        const char *path;
        int result;
        int number;
        int volumeClass;
    } cases[] = {
        {"/volume1", 1, 1, 1},
        {"/volume1/share", 1, 1, 1},
        {"/volume12/a/b", 1, 12, 1},
        {"/volumeX2/share", 1, 2, 2},
        {"/volumeUSB1/usbshare1-1", 1, 1, 4},
        {"/volumeUSBx", 1, 0, 4},
        {"/volumeSATA2/satashare", 1, 2, 8},
        {"/volumeGluster3", 1, 3, 64},
        {"/volumes", 0, 0, 0},
        {"/volume1a", 0, 0, 0},
        {"/volumeXa", 0, 0, 0},
        {"/vol1", 0, 0, 0},
        {"volume1", 0, 0, 0},
        {"/volume99999999999999999999", 1, -1, 1},  // out of range: atoi's value, no crash
    };
    for (const Case &c : cases) {
        // Both fields start at -7, so a failing parse can be checked for leaving the output
        // unwritten.
        VOLUME_PATH_INFO info{-7, -7};
        EXPECT_EQ(VELMVolumePathParse(c.path, &info), c.result) << c.path;
        if (c.result == 1) {
            // For the overflowing number, only the class is compared, because the number is
            // whatever atoi yields.
            if (std::string(c.path) != "/volume99999999999999999999") {
                EXPECT_EQ(info.volumeNumber, c.number) << c.path;
            }
            EXPECT_EQ(info.volumeClass, c.volumeClass) << c.path;
        } else {
            EXPECT_EQ(info.volumeNumber, -7) << "output written for " << c.path;
        }
    }
    VOLUME_PATH_INFO info{};
    // Clears the error record so the next check sees only the code recorded by the null-path call.
    VLIBCErrorRecord(0, nullptr, 0);
    EXPECT_EQ(VELMVolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETERS);
    // A null output pointer is also refused with -1.
    EXPECT_EQ(VELMVolumePathParse("/volume1", nullptr), -1);
}

// ---- mkdir -p ----

struct MkdirCase {
    const char *name;
    // Lets a case put a regular file where the path expects a directory.
    const char *existingFile;  // made as a regular file first (relative), or nullptr
    const char *path;          // relative to the temporary directory
    int replace;
    int result;
    uint32_t error;            // recorded code on failure
    int err;                   // errno on failure
    // Compared with the string at the returned position. For example, "/c" means the position
    // points just past the component that blocked creation.
    const char *positionAt;    // rest of the path from the position out
    const char *mustBeDir;     // relative path that must be a directory afterwards
};

TEST(FSMkdirP, ReplaceTrailingSlashAndPosition) {
    const MkdirCase cases[] = {
        {"fresh tree", nullptr, "/a/b/c", 0, 0, 0, 0, "c", "a/b/c"},
        {"trailing slash", nullptr, "/a/b/c/", 0, 0, 0, 0, "/", "a/b/c"},
        {"file in the middle, no replace", "a/b", "/a/b/c", 0, -1, VLIBC_ERR_PATH_NOT_DIR, ENOTDIR, "/c", nullptr},
        {"file in the middle, replace", "a/b", "/a/b/c", 1, 0, 0, 0, "c", "a/b/c"},
        {"file at the end with slash", "a/b", "/a/b/", 0, -1, VLIBC_ERR_EXISTS_NOT_DIR, EEXIST, "/", nullptr},
        {"file at the end", "a/b", "/a/b", 0, -1, VLIBC_ERR_EXISTS_NOT_DIR, EEXIST, "", nullptr},
        {"file at the end, replace", "a/b", "/a/b", 1, 0, 0, 0, "b", "a/b"},
        {"existing tree", "x", "/a", 0, 0, 0, 0, "a", "a"},
        {"doubled separators", nullptr, "/a//b", 0, 0, 0, 0, "b", "a/b"},
        {"name with blanks, quotes and shell characters", nullptr, "/a b/'q\"$(x);|&\n/c", 0, 0, 0, 0, "c",
         "a b/'q\"$(x);|&\n/c"},
    };
    for (const MkdirCase &c : cases) {
        TempDir dir;
        if (c.existingFile) {
            std::string f = dir.path() + "/" + c.existingFile;
            // Creates the file's parent directory first. mkdir failing with EEXIST on a second
            // level is harmless here.
            std::string parent = f.substr(0, f.rfind('/'));
            mkdir(parent.c_str(), 0755);
            ASSERT_TRUE(WriteFile(f, "x")) << c.name;
        }
        std::string path = dir.path() + c.path;
        const char *position = nullptr;
        VLIBCErrorRecord(0, nullptr, 0);
        errno = 0;
        // uid and gid of -1 and mode -1 leave ownership alone and use 0777 under the umask, as the
        // second test shows.
        int rc = VELMFSMkdirP(path.c_str(), &position, c.replace, static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1);
        int err = errno;
        EXPECT_EQ(rc, c.result) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(VLIBCErrorCode(), c.error) << c.name;
            EXPECT_EQ(err, c.err) << c.name;
        }
        // The position must always point into the caller's own path buffer, on success and on
        // failure alike.
        ASSERT_NE(position, nullptr) << c.name;
        EXPECT_GE(position, path.c_str()) << c.name;
        EXPECT_STREQ(position, c.positionAt) << c.name;
        if (c.mustBeDir) {
            struct stat st {};
            EXPECT_TRUE(stat((dir.path() + "/" + c.mustBeDir).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << c.name;
        }
    }
}

TEST(FSMkdirP, ExactModeWhateverTheUmaskAndOwnershipOnlyForCreated) {
    TempDir dir;
    std::string existing = dir.path() + "/old";
    ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
    // Gives the pre-existing directory a distinct owner, so a chown applied to it by mistake would
    // show.
    ASSERT_EQ(chown(existing.c_str(), 1234, 1234), 0);
    std::string path = existing + "/new/deeper";

    mode_t old = umask(077);
    // uid 0 and gid 0 with an exact 0755: the created levels must get exactly that mode even
    // though umask 077 would mask it.
    int rc = VELMFSMkdirP(path.c_str(), nullptr, 0, 0, 0, 0755);
    // umask returns the mask in force just before this call, which shows whether VELMFSMkdirP
    // restored 077.
    mode_t during = umask(old);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(during, 077u) << "umask not restored";

    struct Expect {
        std::string path;
        mode_t mode;
        uid_t uid;
    } expects[] = {{existing, 0700, 1234}, {existing + "/new", 0755, 0}, {path, 0755, 0}};
    for (const Expect &e : expects) {
        struct stat st {};
        ASSERT_EQ(stat(e.path.c_str(), &st), 0) << e.path;
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
        EXPECT_EQ(st.st_uid, e.uid) << e.path;
    }

    // Mode -1: 0777 under the umask; uid alone given: gid becomes the effective gid.
    std::string other = dir.path() + "/masked";
    old = umask(022);
    EXPECT_EQ(VELMFSMkdirP(other.c_str(), nullptr, 0, 1234, static_cast<gid_t>(-1), -1), 0);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, getegid());
}

TEST(FSMkdirP, BadArgumentsAndOverlongPath) {
    VLIBCErrorRecord(0, nullptr, 0);
    EXPECT_EQ(VELMFSMkdirP(nullptr, nullptr, 0, 0, 0, -1), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETERS);
    VLIBCErrorRecord(0, nullptr, 0);
    EXPECT_EQ(VELMFSMkdirP("", nullptr, 0, 0, 0, -1), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETERS);

    // 5000 characters: the tree is made as far as the system allows, then a clean failure.
    TempDir dir;
    std::string path = dir.path();
    while (path.size() < 5000) path += "/abcdefghijklmnopqrstuvwxyz";
    const char *position = nullptr;
    VLIBCErrorRecord(0, nullptr, 0);
    EXPECT_EQ(VELMFSMkdirP(path.c_str(), &position, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0755), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_MKDIR_FAILED);
    ASSERT_NE(position, nullptr);
    // A position past byte 4000 shows that most of the levels were created before the failure.
    EXPECT_GT(position, path.c_str() + 4000);
    EXPECT_LE(position, path.c_str() + path.size());

    // One component longer than a name may be.
    std::string longName = dir.path() + "/" + std::string(300, 'n');
    EXPECT_EQ(VELMFSMkdirP(longName.c_str(), nullptr, 0, 0, 0, -1), -1);
}

// ---- directory listings ----

TEST(FileEnumDir, SelectsByKindAndKeepsOddNames) {
    TempDir dir;
    // The names hold blanks, quotes, a newline and shell characters, so they must come back byte
    // for byte.
    const std::vector<std::string> files = {"plain", "with blank", "quote'\"", "new\nline", "$(touch x);|&*"};
    for (const auto &f : files) ASSERT_TRUE(WriteFile(dir.path() + "/" + f, ""));
    ASSERT_EQ(mkdir((dir.path() + "/sub dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("plain", (dir.path() + "/link").c_str()), 0);
    ASSERT_EQ(symlink("missing", (dir.path() + "/dangling").c_str()), 0);
    // The dangling link and the FIFO are in none of the expected sets, so each flag setting must
    // leave them out.
    ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0644), 0);

    std::set<std::string> regular(files.begin(), files.end());
    regular.insert("link");  // links are followed
    std::set<std::string> both = regular;
    both.insert("sub dir");
    struct Case {
        int flags;
        std::set<std::string> expected;
    } cases[] = {{0x80, regular}, {0x40, {"sub dir"}}, {0, both}, {0xC0, both}};
    for (const Case &c : cases) {
        UniqueStrList list(VLIBCListAlloc(512));
        VLIBC_STR_LIST *raw = list.get();
        // The list already holds "earlier": the listing must append after it, and the returned
        // count includes it, hence the +1.
        ASSERT_EQ(VLIBCListAppend(&raw, "earlier"), 0);
        int n = VLIBCFileEnumDir(dir.path().c_str(), nullptr, &raw, c.flags);
        (void)list.release();
        list.reset(raw);
        std::vector<std::string> got = Items(raw);
        EXPECT_EQ(n, static_cast<int>(c.expected.size()) + 1) << "flags " << c.flags;
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], "earlier");
        EXPECT_EQ(std::set<std::string>(got.begin() + 1, got.end()), c.expected) << "flags " << c.flags;
    }

    UniqueStrList list(VLIBCListAlloc(512));
    VLIBC_STR_LIST *raw = list.get();
    VLIBCErrorRecord(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileEnumDir((dir.path() + "/none").c_str(), nullptr, &raw, 0), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_OPEN_FAILED);
    EXPECT_EQ(VLIBCFileEnumDir(nullptr, nullptr, &raw, 0), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBCFileEnumDir(dir.path().c_str(), nullptr, nullptr, 0), -1);
    // Negative flags are refused like the null arguments above.
    EXPECT_EQ(VLIBCFileEnumDir(dir.path().c_str(), nullptr, &raw, -1), -1);
}

TEST(FSGetFSAvailSize, StatfsOfThePath) {
    TempDir dir;
    // Free space is reported as 0 both for a missing path and for null, with no separate error
    // value.
    EXPECT_GT(VELMFSGetFSAvailSize(dir.path().c_str()), 0u);
    EXPECT_EQ(VELMFSGetFSAvailSize((dir.path() + "/none").c_str()), 0u);
    EXPECT_EQ(VELMFSGetFSAvailSize(nullptr), 0u);
}

// ---- the mount table ----

TEST(FSPathEnum, FilterOnPrefixAndAccess) {
    int rc = RunInPrivateRoot([] {
        // These mounts sit inside the child's private root: two read-write tmpfs mounts, one
        // read-only one under "/volume2", and one outside the "/volume" prefix.
        CHILD_CHECK(MountTmpfs("/volume1", "v1", 0));
        CHILD_CHECK(MountTmpfs("/volume2", "v2", MS_RDONLY));
        CHILD_CHECK(mkdir("/volumeUSB1", 0755) == 0);
        CHILD_CHECK(MountTmpfs("/volumeUSB1/usbshare", "usb", 0));
        CHILD_CHECK(MountTmpfs("/other", "o", 0));

        // As the expected sets show, flags 1 keep the writable mounts, 2 the read-only one, and 0
        // or 3 both. A null prefix matches every path.
        struct Case {
            const char *prefix;
            int flags;
            std::set<std::string> expected;
        } cases[] = {
            {"/volume", 1, {"/volume1", "/volumeUSB1/usbshare"}},
            {"/volume", 2, {"/volume2"}},
            {"/volume", 3, {"/volume1", "/volume2", "/volumeUSB1/usbshare"}},
            {"/volume", 0, {"/volume1", "/volume2", "/volumeUSB1/usbshare"}},
            {"/volumeUSB", 0, {"/volumeUSB1/usbshare"}},
            {nullptr, 2, {"/volume2"}},
        };
        for (const Case &c : cases) {
            UniqueStrList list(VLIBCListAlloc(512));
            VLIBC_STR_LIST *raw = list.get();
            FS_PATH_FILTER filter{c.prefix, c.flags};
            CHILD_CHECK(VELMFSPathEnum(&filter, &raw) == 0);
            (void)list.release();
            list.reset(raw);
            std::vector<std::string> got = Items(raw);
            std::set<std::string> gotSet(got.begin(), got.end());
            // Prints what was found before failing, because a set mismatch alone would not show
            // which paths appeared.
            if (gotSet != c.expected) {
                for (const auto &g : got) fprintf(stderr, "  got %s\n", g.c_str());
                fprintf(stderr, "prefix %s flags %d\n", c.prefix ? c.prefix : "(null)", c.flags);
                return 1;
            }
        }
        // No filter: everything, the root and /proc included.
        UniqueStrList list(VLIBCListAlloc(512));
        VLIBC_STR_LIST *raw = list.get();
        CHILD_CHECK(VELMFSPathEnum(nullptr, &raw) == 0);
        (void)list.release();
        list.reset(raw);
        // Without a filter, mounts outside any volume prefix are listed too.
        CHILD_CHECK(VLIBCListFind(raw, "/proc") >= 0 && VLIBCListFind(raw, "/other") >= 0);
        CHILD_CHECK(VELMFSPathEnum(nullptr, nullptr) == -1);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(FSInfoGet, RealMountsTypesAccessAndRepeatedMountPoints) {
    int rc = RunInPrivateRoot([] {
        CHILD_CHECK(MountTmpfs("/volume1", "dev-v1", 0));
        CHILD_CHECK(MountTmpfs("/volume2", "dev-v2", MS_RDONLY));
        // Repeated mount point: a tmpfs under a proc file system; the last entry (proc) decides.
        CHILD_CHECK(MountTmpfs("/tmpRoot", "under", 0));
        CHILD_CHECK(mount("proc", "/tmpRoot", "proc", 0, nullptr) == 0);
        // And the other way round: the last entry is a known type.
        CHILD_CHECK(mkdir("/again", 0755) == 0);
        CHILD_CHECK(mount("proc", "/again", "proc", 0, nullptr) == 0);
        CHILD_CHECK(MountTmpfs("/again", "top", 0));
        CHILD_CHECK(mkdir("/plain", 0755) == 0);

        UniqueStrList list(VLIBCListAlloc(512));
        VLIBC_STR_LIST *raw = list.get();
        // Slot order follows this list. "/volume1" appears twice, so the second occurrence can be
        // checked.
        for (const char *p : {"/volume2", "/plain", "/volume1", "/tmpRoot", "/again", "/missing", "/volume1"})
            CHILD_CHECK(VLIBCListAppend(&raw, p) >= 0);
        (void)list.release();
        list.reset(raw);

        FS_INFO **slots = nullptr;
        // Returns one slot per list item, null where the path is not reported, plus a count of the
        // reported ones.
        int n = FSInfoGetAll(raw, &slots);
        CHILD_CHECK(slots != nullptr);
        struct Expect {
            int slot;
            const char *device;  // nullptr: not mounted
            int access;
        } expects[] = {{0, "dev-v2", 2}, {1, nullptr, 0}, {2, "dev-v1", 1}, {3, nullptr, 0},
                       {4, "top", 1},    {5, nullptr, 0}, {6, nullptr, 0}};
        bool ok = true;
        for (const Expect &e : expects) {
            FS_INFO *fs = slots[e.slot];
            if (!e.device) {
                if (fs) fprintf(stderr, "slot %d: unexpected %s\n", e.slot, fs->device), ok = false;
                continue;
            }
            // Each reported slot must carry the device from the mount table, the path exactly as
            // given, and nonzero sizes taken from statfs.
            if (!fs || strcmp(fs->device, e.device) != 0 || fs->access != e.access || fs->type != 1 ||
                strcmp(fs->path, raw->items[e.slot]) != 0 || fs->total <= 0 || fs->totalInodes <= 0) {
                fprintf(stderr, "slot %d wrong\n", e.slot);
                ok = false;
            }
        }
        // Each slot and the array itself are separate heap blocks released with free, and null
        // slots are passed to free safely.
        for (int i = 0; i < raw->count; ++i) free(slots[i]);
        free(slots);
        CHILD_CHECK(ok);
        // The second "/volume1" item is never reached: the search stops at the first equal item.
        CHILD_CHECK(n == 3);

        FS_INFO *one = nullptr;
        CHILD_CHECK(FSInfoGet("/volume1", &one) == 1 && one && one->type == 1);
        free(one);
        // A non-null junk value checks that a lookup reporting 0 sets the output to nullptr rather
        // than leaving it alone.
        one = reinterpret_cast<FS_INFO *>(1);
        CHILD_CHECK(FSInfoGet("/tmpRoot", &one) == 0 && one == nullptr);
        CHILD_CHECK(FSInfoGet(nullptr, &one) == -1);
        // On a null list, the output array must come back as nullptr.
        CHILD_CHECK(FSInfoGetAll(nullptr, &slots) == -1 && slots == nullptr);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A mount table of odd lines: its text decides the type where it names one,
// statfs decides otherwise (all paths here are on the tmpfs root).
TEST(FSInfoGet, OddMountTableLines) {
    // The 5000-byte device name makes an overlong line, which the /longline case expects to yield
    // no entry.
    std::string longDevice(5000, 'd');
    // "\\040" is the octal escape mount tables use for a blank, so "/with\\040blank" must be
    // matched against "/with blank".
    std::string table =
        "/dev/sda1 /tmpRoot ext4 rw,relatime 0 0\n"
        "gluster:/vol /volumeGluster1 fuse.glusterfs rw 0 0\n"
        "over /aufsdir aufs rw 0 0\n"
        "dev-corrupt /broken tmpfs rw,errors=corrupt,x 0 0\n"
        "dev-rootish /odd tmpfs ro,,=,\\040weird 0 0\n"
        "" + longDevice + " /longline tmpfs rw 0 0\n"
        "first /twice tmpfs rw 0 0\n"
        "second /twice tmpfs ro 0 0\n"
        "dev-blank /with\\040blank tmpfs rw 0 0\n"
        "garbage-without-fields\n"
        "\n";
    int rc = RunInPrivateRoot(
        [] {
            // The directories must exist for statfs, which sees the tmpfs root beneath them, as
            // the listed type is the same for every tmpfs line.
            for (const char *d : {"/tmpRoot", "/volumeGluster1", "/aufsdir", "/broken", "/odd", "/longline", "/twice", "/with blank"})
                CHILD_CHECK(mkdir(d, 0755) == 0);
            struct Case {
                const char *path;
                int result;
                const char *device;
                int type;
                int access;
            } cases[] = {
                {"/tmpRoot", 1, "/dev/sda1", 2, 1},   {"/volumeGluster1", 1, "gluster:/vol", 10, 1},
                {"/aufsdir", 0, nullptr, 0, 0},       {"/broken", 1, "dev-corrupt", 1, 2},
                {"/odd", 1, "dev-rootish", 1, 2},     {"/longline", 0, nullptr, 0, 0},
                {"/twice", 1, "second", 1, 2},        {"/with blank", 1, "dev-blank", 1, 1},
            };
            for (const Case &c : cases) {
                FS_INFO *fs = nullptr;
                int n = FSInfoGet(c.path, &fs);
                bool ok = n == c.result && (c.result == 0 ? fs == nullptr
                                                           : (fs && strcmp(fs->device, c.device) == 0 &&
                                                              fs->type == c.type && fs->access == c.access));
                if (!ok) fprintf(stderr, "%s: n=%d device=%s type=%d\n", c.path, n, fs ? fs->device : "-", fs ? fs->type : -1);
                free(fs);
                CHILD_CHECK(ok);
            }
            UniqueStrList list(VLIBCListAlloc(512));
            VLIBC_STR_LIST *raw = list.get();
            CHILD_CHECK(VELMFSPathEnum(nullptr, &raw) == 0);
            (void)list.release();
            list.reset(raw);
            // The enumeration agrees with the lookups: the aufs path is left out, while the
            // escaped blank is decoded.
            CHILD_CHECK(VLIBCListFind(raw, "/aufsdir") < 0 && VLIBCListFind(raw, "/tmpRoot") >= 0 &&
                        VLIBCListFind(raw, "/with blank") >= 0);
            return 0;
        },
        &table);
    EXPECT_EQ(rc, 0);
}

}  // namespace
