// Maintenance steps of the update run tied to particular installed builds:
// the database dump before an upgrade from an old build, and the reset of
// the service reasons after a failed update of one build.
#pragma once

/// The dump script's path and its exact content (431 bytes).
extern const char kUpdtDumpScriptPath[];
extern const char kUpdtDumpScript[];

/// Builds up to 5873: writes, runs and removes the PostgreSQL dump script.
/// The script is removed on every path; failures are only logged.
void UPDTDumpDatabase();

/// Removes the reason "orvo-upgrade" from the "custom" list of every package service.
void UPDTResetServiceReason(const char *build);

/// The failed run's check: resets the service reasons when the installed
/// "buildnumber" is exactly "7135", else logs that there is no need.
void UPDTResetServiceReasonForInstalledBuild();
