// Command execution through the shell. Every command line that goes to the shell goes through
// UPDTShellRun; lines with variable parts are built with ShellFormat
// (platform/proc/shellquote.h) so that every variable part is one quoted word.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <optional>

#include "platform/proc/proc.h"

/// The outcome of one command line given to the shell.
class UPDT_SHELL_RESULT {
public:
    /// A line that was refused or whose shell could not be started or waited for.
    UPDT_SHELL_RESULT() = default;
    /// A shell that ran and ended with `status`.
    explicit UPDT_SHELL_RESULT(ExitStatus status) : status_(status) {}

    /// True when the shell was started and its end is known.
    bool ran() const { return status_.has_value(); }
    /// The status convention of every caller: the command's exit status, or -1 when the
    /// line was refused, the shell did not run, or a signal ended the command.
    int status() const { return status_ ? status_->code() : -1; }
    /// True when the command exited 0.
    bool ok() const { return status() == 0; }
    /// The status word as the C library's system() reports it (0 success, -1 when the shell
    /// did not run): only for the results and log lines that the interface defines as that word.
    int statusWord() const { return status_ ? status_->word() : -1; }

private:
    std::optional<ExitStatus> status_;
};

/// Runs command through "/bin/sh -c" and waits for it. A NULL command is refused.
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

/// Builds the line as UPDTShellFormat does and runs it; a refused line is not run.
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
