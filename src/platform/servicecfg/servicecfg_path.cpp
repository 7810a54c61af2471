// Paths of the service configuration files.
#include <cstring>

#include "platform/core/error.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/servicecfg/servicecfg.h"

namespace {
constexpr const char kModule[] = "service_cfg_config_path_get.c";

// The directory of each configuration type, in the order of the type numbers.
constexpr const char *kTypeDirs[] = {
    SERVICE_CFG_DEFINITION_DIR,
    SERVICE_CFG_OVERRIDE_DIR,
    SERVICE_CFG_RUNTIME_DIR,
};

// A service name names one file inside each directory and never leaves it.
bool NameStaysInDirectory(const char *name) { return !strchr(name, '/') && !strstr(name, ".."); }
}  // namespace

int VELMServiceCfgConfigPathGet(int cfgType, const char *szServ, char *szPath, int cbPath) {
    const char *failed = !szServ ? "((void *)0) != szServ" : !szPath ? "((void *)0) != szPath" : cbPath <= 0 ? "0 < cbPath" : nullptr;
    if (!failed && !NameStaysInDirectory(szServ)) failed = "no '/' or \"..\" in szServ";
    if (failed) {
        VLOG("Invaild Argument (%s)=[%d]\n", failed, 0);
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (cfgType < SERVICE_CFG_TYPE_DEFINITION || cfgType > SERVICE_CFG_TYPE_RUNTIME) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    BoundedFormat(szPath, static_cast<size_t>(cbPath), "%s/%s.cfg", kTypeDirs[cfgType], szServ);
    return 0;
}
