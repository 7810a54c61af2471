// Bounded formatting into fixed, caller-owned buffers. Output that does not
// fit is cut exactly as snprintf cuts it (always terminated when size > 0).
// Every formatting helper carries the printf format attribute, so the compiler
// checks each call's arguments against its format.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

/// Formats into buf of `size` bytes; returns the length the full text would have (snprintf's result).
__attribute__((format(printf, 3, 4))) inline int BoundedFormat(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

/// va_list form of BoundedFormat.
__attribute__((format(printf, 3, 0))) inline int BoundedFormatV(char *buf, size_t size, const char *fmt, va_list ap) {
    return vsnprintf(buf, size, fmt, ap);
}

/// Copies at most size-1 bytes of src into a zero-filled buf and terminates it.
inline void BoundedCopy(char *buf, size_t size, const char *src) {
    if (size == 0) return;
    memset(buf, 0, size);
    if (src) strncpy(buf, src, size - 1);
}

/// Fixed-array forms: the size is taken from the array.
template <size_t N>
__attribute__((format(printf, 2, 3))) inline int FormatInto(char (&buf)[N], const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, N, fmt, ap);
    va_end(ap);
    return n;
}
template <size_t N>
inline void CopyInto(char (&buf)[N], const char *src) {
    BoundedCopy(buf, N, src);
}
