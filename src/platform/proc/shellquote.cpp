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

namespace {

// Formats one conversion `directive` (e.g. "%5ld") whose argument is taken from ap.
void AppendConversion(std::string &out, const std::string &directive, char conv, const std::string &length, va_list &ap) {
    char piece[128];
    if (conv == 's') {
        out += ShellQuote(va_arg(ap, const char *));
        return;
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
        piece[0] = '\0';  // unsupported conversions are not used in command lines
    }
    out += piece;
}

}  // namespace

int ShellFormat(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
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
        AppendConversion(out, std::string(start, p + 1 - start), *p, length, ap);
    }
    va_end(ap);
    if (size > 0) {
        size_t n = out.size() < size - 1 ? out.size() : size - 1;
        memcpy(buf, out.data(), n);
        buf[n] = '\0';
    }
    return static_cast<int>(out.size());
}
