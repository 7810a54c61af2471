// The message file: one "extramsg" line, replaced by each refusal that explains itself.
#include "updater/report/message.h"

#include "contract/paths.h"
#include "platform/core/error.h"
#include "platform/core/log.h"
#include "platform/fs/sharedpath.h"
#include "platform/keyvalue/keyvalue.h"

namespace {
constexpr const char kModule[] = "updater.c";
}  // namespace

void UPDTSetExtraMessage(const char *message) {
    // Whatever was left at the name before goes; the write then fails only on its own.
    VELMSharedPathTake(UPDT_MESSAGE_FILE, VELM_SHARED_KIND::File, true);
    if (VLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, "extramsg", message, "%s=\"%s\"\n") < 0)
        VLOG("Failed to VLIBCFileSetKeyValue[0x%04X %s:%d]", VLIBC_ERR_ARGS);
}
