#include <cstring>

#include "platform/core/log.h"
#include "platform/fs/fs.h"
#include "platform/fs/sharedpath.h"
#include "platform/hw/hw.h"
#include "platform/keyvalue/keyvalue.h"

// The per-process answers: computed on the first call, never reset.

namespace {
constexpr const char *kModelDefaults = VELM_MODEL_DEFAULTS_FILE;
constexpr const char kDualHeadMarker[] = "/tmp/.dualhead";
constexpr const char kNotDualHeadMarker[] = "/tmp/.not.dualhead";

// One per-process flag: whether it has been computed, and its value.
struct CachedFlag {
    bool computed = false;
    bool value = false;
};

// The flag's value, computed by `compute` on the first call only.
template <typename F>
bool Answer(CachedFlag &flag, F compute) {
    if (!flag.computed) {
        flag.computed = true;
        flag.value = compute();
    }
    return flag.value;
}
}  // namespace

bool VELMConfIsUsbhaven() {
    static CachedFlag flag;
    return Answer(flag, [] { return VELMConfIsYes("usbhaven"); });
}

bool VELMConfSupportRaid() {
    static CachedFlag flag;
    return Answer(flag, [] { return VELMConfIsYes("supportraid"); });
}

bool VELMConfSupportUart2() {
    static CachedFlag flag;
    return Answer(flag, [] {
        char buf[512] = {};
        // Exactly "yes", unlike the case-blind flags.
        return VLIBCFileGetKeyValue(kModelDefaults, "supportuart2", buf, sizeof buf, 0) > 0 && strcmp(buf, "yes") == 0;
    });
}

int VELMConfSupportDualHead() {
    static constexpr const char kModule[] = "conf_support_dual_head.c";
    static int cached = -1;
    if (cached != -1) return cached;
    // Only a marker of root's is an answer: one anybody else left is removed (and logged).
    auto recorded = [](const char *marker) {
        return VELMSharedPathTake(marker, VELM_SHARED_KIND::File, false) == VELM_SHARED_TAKE::Ours;
    };
    int answer;
    if (recorded(kDualHeadMarker)) {
        answer = 1;
    } else if (recorded(kNotDualHeadMarker)) {
        answer = 0;
    } else {
        answer = VLIBCFileCheckKeyValue(kModelDefaults, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
        // The marker records the answer for later processes.
        const char *marker = answer ? kDualHeadMarker : kNotDualHeadMarker;
        if (VELMSharedPathTake(marker, VELM_SHARED_KIND::File, true) != VELM_SHARED_TAKE::Ours)
            VLOG("Failed to touch '%s'", marker);
    }
    cached = answer;
    return cached;
}
