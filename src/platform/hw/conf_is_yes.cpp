#include <strings.h>

#include "platform/hw/hw.h"
#include "platform/keyvalue/keyvalue.h"

namespace {
[[maybe_unused]] constexpr const char kModule[] = "conf_is_yes.c";
constexpr const char *kModelDefaults = VELM_MODEL_DEFAULTS_FILE;
}  // namespace

bool VELMConfIsYes(const char *key) {
    if (!key) return false;
    // Five bytes: "yes" in any case fits, anything of five characters or more
    // fails the read and so is not "yes".
    char value[5] = {};
    if (VLIBCFileGetKeyValue(kModelDefaults, key, value, sizeof value, 0) < 0) return false;
    return strcasecmp(value, "yes") == 0;
}
