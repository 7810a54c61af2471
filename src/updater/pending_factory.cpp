// Placeholder until the mode is built: logs that it is not available and
// fails. The module that implements it deletes this file.
#include "log.h"
#include "factory.h"
#include "modes.h"

namespace {
constexpr const char kModule[] = "updater.c";
}

int VELMFactoryUpdate(int *) {
    VLOG("factory partition update is not available in this build");
    return -1;
}

int VELMFactoryInstallPatch() { return -1; }
int VELMFactoryVerifyPatch(int) { return -1; }
bool VELMFactorySpecialUpdate() { return false; }
