// Whether a path names something: the one test every module uses.
#include <sys/stat.h>

#include "platform/fs/fs.h"

bool VELMPathExists(const char *path) {
    struct stat st {};
    return path && stat(path, &st) == 0;
}

bool VELMPathPresent(const char *path) {
    struct stat st {};
    return path && lstat(path, &st) == 0;
}
