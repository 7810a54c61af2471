// Command-line conventions shared by the tools: the version line of --version (the
// usage status is kExitUsage of exit_status.h).
#pragma once

#include "exit_status.h"

namespace tools {

/// The project's version, printed by --version as "TOOL VERSION".
inline constexpr const char *kToolsVersion = UPDATER_PROJECT_VERSION;

}  // namespace tools
