// Placeholder until the mode is built: logs that it is not available and
// fails. The module that implements it deletes this file.
#include "log.h"
#include "modes.h"

namespace {
constexpr const char kModule[] = "updater.c";
}

int UPDTBiosUpgrade() {
    VLOG("BIOS update is not available in this build");
    return -1;
}

int UPDTBiosRollback() {
    VLOG("BIOS rollback is not available in this build");
    return 0;
}
