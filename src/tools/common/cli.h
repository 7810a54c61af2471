// Command-line conventions shared by the tools: one exit code for a command line
// that cannot be used, and the version line of --version.
#pragma once

namespace tools {

/// Exit code of both tools for an unusable command line (unknown option, missing or
/// extra operand). 64 is the conventional "usage" status and no code of the updater's
/// exit-code table, so `updwatch`, which exits with the run's code, stays unambiguous.
inline constexpr int kUsageExitCode = 64;

/// The project's version, printed by --version as "TOOL VERSION".
inline constexpr const char *kToolsVersion = UPDATER_PROJECT_VERSION;

}  // namespace tools
