// Building shell command lines safely: every variable part (a file name from a
// patch, a volume, a path) is quoted so that the shell takes it as one word and
// never interprets it. The fixed words of a command stay as written.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

/// Returns `text` as one shell word in single quotes ('a'\''b' for a quote inside).
std::string ShellQuote(const char *text);

/// Formats a command line into buf of `size` bytes, cut as snprintf cuts it.
/// Every %s argument is replaced by its ShellQuote form; %c, the integer and the
/// floating conversions (%d, %ld, %llu, %x, %f, ...) are formatted as usual.
/// Returns snprintf's result; any other conversion (%p, %n, ...) is refused:
/// -1 and buf holds "".
__attribute__((format(printf, 3, 4))) int ShellFormat(char *buf, size_t size, const char *fmt, ...);
/// va_list form of ShellFormat.
__attribute__((format(printf, 3, 0))) int ShellFormatV(char *buf, size_t size, const char *fmt, va_list ap);
