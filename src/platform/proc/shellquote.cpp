#include "platform/proc/shellquote.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

std::string ShellQuote(const char *text) {
    std::string out = "'";
    for (const char *p = text ? text : ""; *p; ++p) {
        if (*p == '\'')
            out += "'\\''";
        else
            out += *p;
    }
    out += '\'';
    return out;
}

// Each conversion is formatted by snprintf with its own directive, cut out of the
// caller's format after the directive was checked to hold only flags, width,
// precision, a length and a supported conversion: necessarily not a literal.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

// Formats one conversion `directive` (e.g. "%5ld") whose argument is taken from ap.
// False for a conversion that a command line has no use for.
bool AppendConversion(std::string &out, const std::string &directive, char conv, const std::string &length, va_list &ap) {
    char piece[128];
    if (conv == 's') {
        out += ShellQuote(va_arg(ap, const char *));
        return true;
    }
    if (conv == 'c') {
        snprintf(piece, sizeof piece, directive.c_str(), va_arg(ap, int));
    } else if (strchr("dioxXu", conv)) {
        if (length == "ll")
            snprintf(piece, sizeof piece, directive.c_str(), va_arg(ap, long long));
        else if (length == "l" || length == "z" || length == "j")
            snprintf(piece, sizeof piece, directive.c_str(), va_arg(ap, long));
        else
            snprintf(piece, sizeof piece, directive.c_str(), va_arg(ap, int));
    } else if (strchr("fgeGE", conv)) {
        snprintf(piece, sizeof piece, directive.c_str(), va_arg(ap, double));
    } else {
        return false;
    }
    out += piece;
    return true;
}

}  // namespace

int ShellFormat(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int length = ShellFormatV(buf, size, fmt, ap);
    va_end(ap);
    return length;
}

int ShellFormatV(char *buf, size_t size, const char *fmt, va_list args) {
    va_list ap;
    va_copy(ap, args);
    std::string out;
    for (const char *p = fmt; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            ++p;
            continue;
        }
        const char *start = p++;
        while (*p && strchr("-+ #0123456789.", *p)) ++p;
        std::string length;
        while (*p && strchr("hlzjt", *p)) length += *p++;
        if (!*p) break;
        if (!AppendConversion(out, std::string(start, p + 1 - start), *p, length, ap)) {
            va_end(ap);
            if (size > 0) buf[0] = '\0';
            return -1;
        }
    }
    va_end(ap);
    if (size > 0) {
        size_t n = out.size() < size - 1 ? out.size() : size - 1;
        memcpy(buf, out.data(), n);
        buf[n] = '\0';
    }
    return static_cast<int>(out.size());
}
