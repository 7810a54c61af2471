/*
 * Creates every missing directory along a path by walking a private copy, cutting it at each slash
 * so each prefix is tested with stat and made with mkdir. With replace set, a non-directory in the
 * way is unlinked and made again as a directory; otherwise the walk stops there. An exact mode
 * clears the umask for the whole walk, and created directories are chowned only when an owner was
 * given.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/error.h"
#include "platform/core/log.h"
#include "platform/core/unique.h"
#include "platform/fs/fs.h"

namespace {
constexpr const char kModule[] = "fs_mkdir_p.c";

// Sets the umask to 0 for its lifetime when an exact mode is asked for.
class ExactModeUmask {
public:
    explicit ExactModeUmask(bool exact) : active_(exact) {
        if (active_) saved_ = umask(0);
    }
    ~ExactModeUmask() {
        if (active_) umask(saved_);
    }
    ExactModeUmask(const ExactModeUmask &) = delete;
    ExactModeUmask &operator=(const ExactModeUmask &) = delete;

private:
    bool active_;
    mode_t saved_ = 0;
};

struct MkdirPlan {
    mode_t mode;
    bool chownCreated;
    uid_t uid;
    gid_t gid;
};

// Creates the directory `prefix` (a missing one, or after a replaced non-directory). 0 or -1.
int CreateOne(const char *prefix, const MkdirPlan &plan) {
    if (mkdir(prefix, plan.mode) != 0) {
        struct stat st {};
        // Another process made it meanwhile.
        if (errno == EEXIST && stat(prefix, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        VLIBC_ERR_SET(VLIBC_ERR_MKDIR_FAILED);
        return -1;
    }
    // A failed chown is only logged: the directory still counts as created.
    if (plan.chownCreated && chown(prefix, plan.uid, plan.gid) != 0) {
        VLOG("chown %s failed, %m", prefix);
    }
    return 0;
}

// The component starting at `start` is the last one when the path ends after it,
// a single trailing "/" counting as the end.
bool IsLast(const char *end) { return *end == '\0' || (end[0] == '/' && end[1] == '\0'); }
}  // namespace

int VELMFSMkdirP(const char *path, const char **position, int replace, uid_t uid, gid_t gid, int mode) {
    if (!path || !*path) {
        const char *condition = path ? "0 != *szPath" : "((void *)0) != szPath";
        VLOG("Invaild Argument (%s)=[%d]\n", condition, 0);
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueHeap<char> copy(strdup(path));
    if (!copy) {
        VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }

    MkdirPlan plan{};
    // Any mode other than -1 is used as given, because the umask is cleared below.
    plan.mode = mode == -1 ? 0777 : static_cast<mode_t>(mode);
    plan.chownCreated = !(uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1));
    // With only one of uid and gid given, the other becomes the effective id, since chown always
    // gets both.
    plan.uid = uid == static_cast<uid_t>(-1) ? geteuid() : uid;
    plan.gid = gid == static_cast<gid_t>(-1) ? getegid() : gid;
    ExactModeUmask umaskHolder(mode != -1);

    char *work = copy.get();
    char *cursor = work + (*work == '/' ? 1 : 0);
    while (true) {
        char *end = strchr(cursor, '/');
        if (!end) end = cursor + strlen(cursor);
        bool last = IsLast(end);
        char saved = *end;
        *end = '\0';

        struct stat st {};
        int rc = 0;
        if (stat(work, &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                if (replace) {
                    unlink(work);
                    rc = CreateOne(work, plan);
                } else {
                    // Only the last component gives EEXIST; for a/b/c with a regular file at a/b
                    // the result is ENOTDIR.
                    errno = last ? EEXIST : ENOTDIR;
                    VLIBC_ERR_SET(last ? VLIBC_ERR_EXISTS_NOT_DIR : VLIBC_ERR_PATH_NOT_DIR);
                    rc = -1;
                }
            }
        } else {
            rc = CreateOne(work, plan);
        }
        *end = saved;

        if (rc != 0) {
            // For "a/b/c" failing at b, *position is path+3, the slash after b.
            if (position) *position = path + (end - work);
            return -1;
        }
        if (last) break;
        cursor = end + 1;
    }
    // On success *position is the path's last character, a trailing slash included.
    if (position) *position = path + strlen(path) - 1;
    return 0;
}
