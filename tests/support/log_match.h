// Matching syslog lines together with their source prefix: "module:line text"
// (the program and the library) or "module(line): text" (the boot lock).
#pragma once

#include <cctype>
#include <string>

#include "appliance.h"

namespace logmatch {

/// True when message is module, ':' or '(', a line number, ' ' or "): ", then text (a prefix of the rest).
inline bool HasPrefixAndText(const std::string &message, const std::string &module, bool parenStyle,
                             const std::string &text) {
    if (message.compare(0, module.size(), module) != 0) return false;
    size_t at = module.size();
    if (at >= message.size() || message[at] != (parenStyle ? '(' : ':')) return false;
    size_t digits = ++at;
    while (at < message.size() && isdigit(static_cast<unsigned char>(message[at]))) ++at;
    if (at == digits) return false;
    const std::string separator = parenStyle ? "): " : " ";
    if (message.compare(at, separator.size(), separator) != 0) return false;
    return message.compare(at + separator.size(), text.size(), text) == 0;
}

/// A LOG_ERR line "module:N text..." was logged.
inline bool Logged(appliance::Appliance &app, const std::string &module, const std::string &text) {
    for (const appliance::SyslogLine &l : app.Syslog())
        if (l.priority == 3 && HasPrefixAndText(l.message, module, false, text)) return true;
    return false;
}

/// A LOG_ERR line "module(N): text..." was logged.
inline bool LoggedParen(appliance::Appliance &app, const std::string &module, const std::string &text) {
    for (const appliance::SyslogLine &l : app.Syslog())
        if (l.priority == 3 && HasPrefixAndText(l.message, module, true, text)) return true;
    return false;
}

}  // namespace logmatch
