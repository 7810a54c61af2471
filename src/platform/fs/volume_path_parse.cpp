#include <cstdlib>
#include <cstring>

#include "platform/core/error.h"
#include "platform/core/log.h"
#include "platform/fs/fs.h"

namespace {
constexpr const char kModule[] = "volume_path_parse.c";

struct VolumePrefix {
    const char *prefix;
    int volumeClass;
    bool numbered;  // the rest must be digits up to the end or a "/"
};
// Tested in this order so that the longer prefixes win over "/volume".
constexpr VolumePrefix kPrefixes[] = {
    {"/volumeX", 2, true},        {"/volumeUSB", 4, false}, {"/volumeSATA", 8, false},
    {"/volumeGluster", 64, false}, {"/volume", 1, true},
};

bool DigitsUpToSlash(const char *rest) {
    for (; *rest && *rest != '/'; ++rest) {
        if (*rest < '0' || *rest > '9') return false;
    }
    return true;
}
}  // namespace

int VELMVolumePathParse(const char *path, VOLUME_PATH_INFO *out) {
    if (!path || !out) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    for (const VolumePrefix &p : kPrefixes) {
        size_t len = strlen(p.prefix);
        if (strncmp(path, p.prefix, len) != 0) continue;
        const char *rest = path + len;
        if (p.numbered && !DigitsUpToSlash(rest)) break;
        // atoi's value, without its undefined overflow.
        out->volumeNumber = static_cast<int>(strtol(rest, nullptr, 10));
        out->volumeClass = p.volumeClass;
        return 1;
    }
    VLOG_DEBUG("NOT supported volume path: %s", path);
    return 0;
}
