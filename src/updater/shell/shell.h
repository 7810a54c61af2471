// Command execution through the shell. Every command line that goes to the shell goes through
// UPDTShellRun; lines with variable parts are built with ShellFormat
// (platform/proc/shellquote.h) so that every variable part is one quoted word.
#pragma once

#include <cstdarg>
#include <cstddef>

/// The outcome of one command line given to the shell.
struct UPDT_SHELL_RESULT {
    /// system()'s wait-status word: 0 success; -1 when the line was refused or no shell could run.
    /// Kept for the few logs and results that carry the word itself.
    int raw = -1;
    /// The status convention of every caller: the command's exit status, or -1 when the
    /// line was refused, the shell did not run, or a signal ended the command.
    int status() const;
    /// True when the command exited 0.
    bool ok() const { return raw == 0; }
};

/// Runs command through the shell. A NULL command is refused (raw -1).
UPDT_SHELL_RESULT UPDTShellRun(const char *command);

/// Builds the command line with ShellFormat into command (size bytes). A line that
/// does not fit is refused and logged, never cut: false, and command holds "".
__attribute__((format(printf, 3, 0))) bool UPDTShellFormatV(char *command, size_t size, const char *fmt, va_list ap);

/// Fixed-array form of UPDTShellFormatV.
template <size_t N>
__attribute__((format(printf, 2, 3))) bool UPDTShellFormat(char (&command)[N], const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    bool built = UPDTShellFormatV(command, N, fmt, ap);
    va_end(ap);
    return built;
}

/// Builds the line as UPDTShellFormat does and runs it; a refused line is not run (raw -1).
template <size_t N>
__attribute__((format(printf, 2, 3))) UPDT_SHELL_RESULT UPDTShellRunFormat(char (&command)[N], const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    bool built = UPDTShellFormatV(command, N, fmt, ap);
    va_end(ap);
    return built ? UPDTShellRun(command) : UPDT_SHELL_RESULT{};
}

/// Runs the command line through the shell. 0 when it exits 0; else logs and returns -1.
int UPDTExecute(const char *command);
