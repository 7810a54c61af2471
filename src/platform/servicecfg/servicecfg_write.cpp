// Writing service configuration files with the atomic file writer, so readers
// see the old or the new file and a power cut leaves one of them.
#include <cerrno>
#include <cstring>

#include "platform/core/error.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/fs/atomicfile.h"
#include "platform/fs/fs.h"
#include "platform/servicecfg/servicecfg.h"

namespace {

namespace set_by_path {
constexpr const char kModule[] = "service_cfg_root_object_set_by_path.c";

int Set(const char *szPath, json_object *pObj) {
    const char *failed = !szPath ? "((void *)0) != szPath" : !pObj ? "NULL != pObj" : nullptr;
    if (failed) {
        VLOG("Invaild Argument (%s)=[%d]\n", failed, 0);
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    char dir[4096] = {};
    CopyInto(dir, szPath);
    char *slash = strrchr(dir, '/');
    if (!slash) {
        VLOG("faild to get dir path [%s]", szPath);
        return -1;
    }
    slash[slash == dir ? 1 : 0] = '\0';
    if (VELMFSMkdirP(dir, nullptr, 1, 0, 0, 0755) < 0 && errno != EEXIST) {
        VLOG("VELMFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", dir, VLIBC_ERR_ARGS);
        return -1;
    }

    // The file is written whole, synced and given its mode before it replaces the old one.
    const char *text = json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PRETTY);
    if (!text) {
        VLIBC_ERR_SET(VLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    ATOMIC_WRITE_STEP step = FileWriteAtomic(szPath, text, ATOMIC_FILE_ATTRS{0644});
    if (step == ATOMIC_WRITE_STEP::Attributes) {
        VLOG("Fail to chmod [%s]. errno=%m", szPath);
        return -1;
    }
    if (step != ATOMIC_WRITE_STEP::None) {
        VLIBC_ERR_SET(FileWriteAtomicErrorCode(step));
        return -1;
    }
    return 0;
}
}  // namespace set_by_path

namespace set_by_type {
constexpr const char kModule[] = "service_cfg_root_object_set.c";

int Set(const char *szServ, json_object *obj, int cfgType) {
    if (!szServ || !obj) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    char path[4095] = {};
    if (VELMServiceCfgConfigPathGet(cfgType, szServ, path, sizeof path) < 0) return -1;
    return VELMServiceCfgRootObjectSetByPath(path, obj) < 0 ? -1 : 0;
}
}  // namespace set_by_type

}  // namespace

int VELMServiceCfgRootObjectSetByPath(const char *szPath, json_object *pObj) { return set_by_path::Set(szPath, pObj); }

int VELMServiceCfgRootObjectSet(const char *szServ, json_object *obj, int cfgType) {
    return set_by_type::Set(szServ, obj, cfgType);
}
