// Command execution through the shell, and the system partition mount at
// "/tmpRoot". Command lines with variable parts are built with ShellFormat
// (shellquote.h) so that every variable part is one quoted word.
#pragma once

/// Runs the command line through the shell. 0 when it exits 0; else logs and returns -1.
int UPDTExecute(const char *command);
/// Mounts device at "/tmpRoot"; 0 or the failing command's exit status.
int UPDTMountRootPartition(const char *device);
/// Unmounts path ("-R", or "-f" in network install); the command's exit status.
int UPDTUmountPath(const char *path);
