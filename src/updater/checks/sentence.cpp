/*
 * Expands a sentence from a strings table like a minimal printf. "%%" becomes "%", the first "%s"
 * becomes text, and all else is copied literally, including any later "%s".
 */
#include "updater/checks/sentence.h"

#include <cstring>
#include <string>

size_t UPDTFormatSentence(char *buf, size_t size, const char *sentence, const char *text) {
    std::string out;
    bool substituted = false;
    for (const char *p = sentence ? sentence : ""; *p; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else if (p[0] == '%' && p[1] == 's' && !substituted) {
            out += text ? text : "";
            substituted = true;
            ++p;
        } else {
            out += *p;
        }
    }
    if (size > 0) {
        // Cuts the output to size - 1 characters plus a terminator and returns the full length, so
        // a result not below size means it was cut; size 0 writes nothing.
        size_t n = out.size() < size - 1 ? out.size() : size - 1;
        memcpy(buf, out.data(), n);
        buf[n] = '\0';
    }
    return out.size();
}
