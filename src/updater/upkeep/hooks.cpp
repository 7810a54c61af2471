// Version hooks: the hook tables, the walk over them and the child process
// each action runs in.
#include "updater/upkeep/hooks.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "contract/paths.h"
#include "platform/core/log.h"
#include "platform/keyvalue/keyvalue.h"
#include "platform/proc/proc.h"
#include "updater/checks/versioninfo.h"

namespace {
constexpr const char kModule[] = "updater_hook.c";

int32_t PreHookNothing() { return 0; }

// Base-10 conversion as atoi reads it (leading blanks and a sign allowed,
// stops at the first non-digit), kept within the 32-bit range.
int32_t DecimalPrefix(const char *text) {
    long value = UPDTBuildNumberValue(text);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}
}  // namespace

// A hook is added by adding a row above the closing one.
const HOOK_ACTION gPreHookActions[] = {
    {0, PreHookNothing, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

const HOOK_ACTION gPostHookActions[] = {
    {0, nullptr, 0},
};

uint32_t UPDTHookBuildNumber() {
    char build[16] = {};
    if (UPDTInstalledBuildRead(build) == UPDT_BUILD_READ::Unreadable) {
        VLOG("Failed to get buildnum from %s", UPDT_VERSION_FILE);
    }
    return static_cast<uint32_t>(DecimalPrefix(build));
}

int UPDTHookExecute(int kind) {
    const UPDT_HOOK_KIND hooks = kind == UPDT_HOOK_PRE ? UPDT_HOOK_PRE : UPDT_HOOK_POST;
    const UPDT_HOOK_WALK walk =
        UPDTHookTableWalk(hooks == UPDT_HOOK_PRE ? gPreHookActions : gPostHookActions, hooks, UPDTHookBuildNumber());
    return walk.interrupted ? walk.result : 0;
}

// A failing hard pre-hook fails "-k" with the table's code of a failed check mode (255):
// the hook's own result, already in syslog, is any byte and would otherwise read as
// another code of the table (7, a bad patch VERSION; 21, a boot partition failure).
UPDT_EXIT UPDTHookExit(int result) { return result == 0 ? UPDT_EXIT::Success : UPDT_EXIT::Failed; }

UPDT_HOOK_WALK UPDTHookTableWalk(const HOOK_ACTION *table, UPDT_HOOK_KIND kind, uint32_t build) {
    for (const HOOK_ACTION *entry = table; entry->action; ++entry) {
        int result = UPDTHookActionRun(entry, build);
        if (result == 0) continue;
        if (kind == UPDT_HOOK_PRE) {
            if (entry->type == HOOK_TYPE_HARD) {
                VLOG("upgrade flow is interruptted by hard type pre-hook, err=%d", result);
                return UPDT_HOOK_WALK{true, result};
            }
        } else {
            VLOG("post-hook of version %d failed, err=%d", static_cast<int>(entry->version), result);
        }
    }
    return UPDT_HOOK_WALK{};
}

int UPDTHookActionRun(const HOOK_ACTION *entry, uint32_t build) {
    if (!entry) {
        VLOG("bad parameter");
        return -1;
    }
    if (entry->version != 0) {
        if (entry->version < build) return 0;
        VLOG("execute hook action for version: %d", static_cast<int>(entry->version));
    }
    int result = UPDTHookActionFork(entry->action);
    if (result != 0) {
        VLOG("failed to execute action: %d", static_cast<int>(entry->version));
    }
    return result;
}

int UPDTHookActionFork(int32_t (*action)()) {
    ChildProcess child(VLIBCProcForkCloseIO());
    if (child.get() < 0) {
        VLOG("fork failed");
        return -1;
    }
    if (child.get() == 0) {
        // The child ends at once: no exit handlers, no inherited stdio buffers flushed.
        _exit(action ? action() : 0);
    }
    // A crashed action, or one whose end cannot be learnt, has not succeeded.
    std::optional<ExitStatus> status = child.Wait();
    if (!status) {
        VLOG("failed to wait for the hook action [%m]");
        return -1;
    }
    if (!status->exited()) {
        VLOG("hook action ended by signal %d", status->signal());
        return -1;
    }
    return status->code();
}
