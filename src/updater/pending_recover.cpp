// Placeholder until the mode is built: logs that it is not available and
// fails. The module that implements it deletes this file.
#include "log.h"
#include "modes.h"

namespace {
constexpr const char kModule[] = "updater.c";
}

int UPDTRecoverPatchCheck(const char *) {
    VLOG("recovery patch check is not available in this build");
    return -1;
}
