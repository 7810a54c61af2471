// Enumeration of the service definitions; invalid definition files are
// moved into the "error" directory on the way.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/core/error.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/fs/fs.h"
#include "platform/servicecfg/servicecfg.h"

namespace {
namespace cfg_enum {
constexpr const char kModule[] = "service_cfg_enum.c";

// kSuffixLength leaves out the terminator that sizeof counts, so it is 4 for ".cfg".
constexpr const char kSuffix[] = ".cfg";
constexpr size_t kSuffixLength = sizeof kSuffix - 1;

// True when name ends in ".cfg". A name shorter than the suffix, such as "cfg", is rejected before
// the pointer arithmetic could step before its start.
bool HasCfgSuffix(const char *name) {
    size_t length = strlen(name);
    return length >= kSuffixLength && strcmp(name + length - kSuffixLength, kSuffix) == 0;
}

// Moves the file at path into the error directory under its own name, creating that directory
// first. Both failures are only logged, so the file may stay where it was and the enumeration goes
// on.
void Quarantine(const char *name, const char *path) {
    if (mkdir(SERVICE_CFG_ERROR_DIR, 0755) != 0) {
        int err = errno;
        VLOG("Failed to mkdir [%s] errno=%d/%m", SERVICE_CFG_ERROR_DIR, err);
    }
    char target[4096] = {};
    FormatInto(target, SERVICE_CFG_ERROR_DIR "/%s", name);
    if (rename(path, target) != 0) {
        int err = errno;
        VLOG("Failed to move file [%s] to [%s] errno=%d/%m", path, target, err);
    }
}

// Lists the definition directory into a private list. It then appends to the caller's list the
// full path of each ".cfg" entry that validates. Entries already in the caller's list are kept,
// and 0 is returned even when some files were quarantined.
int Enum(VLIBC_STR_LIST **list) {
    if (!list) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueStrList names(VLIBCListAlloc(1024));
    if (!names) return -1;
    int listed = VLIBCFileEnumDir(SERVICE_CFG_DEFINITION_DIR, nullptr, StrListAddress(names), 0x80);
    if (listed < 0) return -1;
    for (int i = 0; i < names.get()->count; ++i) {
        const char *name = VLIBCListGet(names.get(), i);
        if (!name || !HasCfgSuffix(name)) continue;
        char path[255] = {};
        if (FormatInto(path, SERVICE_CFG_DEFINITION_DIR "/%s", name) >= static_cast<int>(sizeof path)) {
            // A cut path would name some other file: leave this one alone.
            VLOG("service config path too long [%s]", name);
            continue;
        }
        if (VELMServiceCfgValidate(path) == 0) {
            VLIBCListAppend(list, path);
        } else {
            Quarantine(name, path);
        }
    }
    return 0;
}
}  // namespace cfg_enum

namespace service_enum {
constexpr const char kModule[] = "service_enum.c";

// Builds the names from VELMServiceCfgEnum's paths, so listing services also quarantines invalid
// definition files as a side effect.
int Enum(VLIBC_STR_LIST **list) {
    if (!list) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueStrList paths(VLIBCListAlloc(512));
    if (!paths) return -1;
    int result = VELMServiceCfgEnum(StrListAddress(paths));
    if (result < 0) return -1;
    for (int i = 0; i < paths.get()->count; ++i) {
        const char *path = VLIBCListGet(paths.get(), i);
        if (!path) continue;
        const char *slash = strrchr(path, '/');
        char name[255] = {};
        CopyInto(name, slash ? slash + 1 : path);
        size_t length = strlen(name);
        // Drops the four-character ".cfg" suffix: "/usr/velm/etc/velmservice.d/nfs.cfg" yields
        // "nfs". A name shorter than four characters becomes empty.
        name[length >= 4 ? length - 4 : 0] = '\0';
        VLIBCListAppend(list, name);
    }
    return 0;
}
}  // namespace service_enum
}  // namespace

int VELMServiceCfgEnum(VLIBC_STR_LIST **list) { return cfg_enum::Enum(list); }

int VELMServiceEnum(VLIBC_STR_LIST **list) { return service_enum::Enum(list); }
