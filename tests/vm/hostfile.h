// Host-side file helpers of the machine's runner and appliance.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vm {

/// The bytes of the host file at `path`, or nullopt when it cannot be opened.
inline std::optional<std::string> ReadHostFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

/// Removes `path` and everything below it (links not followed), like "rm -rf".
inline void RemoveTree(const std::string &path) {
    // Whatever cannot be removed stays; the walk goes on.
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) {
            std::remove(p);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

/// Removes the scratch folders that MakeScratchDir made for processes that have ended
/// (a test killed at its time limit cannot remove its own).
inline void RemoveStaleScratchDirs() {
    DIR *tmp = opendir("/tmp");
    if (!tmp) return;
    while (dirent *e = readdir(tmp)) {
        // "vm-scratch.PID.XXXXXX"
        if (std::strncmp(e->d_name, "vm-scratch.", 11) != 0) continue;
        long pid = std::strtol(e->d_name + 11, nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            RemoveTree(std::string("/tmp/") + e->d_name);
    }
    closedir(tmp);
}

/// A new folder "/tmp/vm-scratch.PID.XXXXXX" (empty string on failure); first the stale ones go.
inline std::string MakeScratchDir() {
    RemoveStaleScratchDirs();
    std::string pattern = "/tmp/vm-scratch." + std::to_string(getpid()) + ".XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : "";
}

/// A scratch folder (MakeScratchDir) removed with everything in it when the holder goes.
class ScratchDir {
public:
    ScratchDir() : path_(MakeScratchDir()) {}
    ~ScratchDir() {
        if (!path_.empty()) RemoveTree(path_);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    /// The folder, or "" when it could not be made.
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace vm
