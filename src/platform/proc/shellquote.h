// Building shell command lines safely: every variable part (a file name from a
// patch, a volume, a path) is quoted so that the shell takes it as one word and
// never interprets it. The fixed words of a command stay as written.
#pragma once

#include <cstddef>
#include <string>

/// Returns `text` as one shell word in single quotes ('a'\''b' for a quote inside).
std::string ShellQuote(const char *text);

/// Formats a command line into buf of `size` bytes, cut as snprintf cuts it.
/// Every %s argument is replaced by its ShellQuote form; other conversions
/// (%d, %ld, ...) are formatted as usual. Returns snprintf's result.
int ShellFormat(char *buf, size_t size, const char *fmt, ...);
