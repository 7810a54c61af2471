// Host-side file helpers of the machine's runner and appliance.
#pragma once

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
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

}  // namespace vm
