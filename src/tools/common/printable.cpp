/*
 * Escapes text for messages byte by byte: backslash, CR, LF and tab get letter escapes, other
 * control bytes and DEL become \xNN, and the rest is copied.
 */
#include "printable.h"

#include "platform/core/format.h"

namespace tools {

std::string Printable(std::string_view text, bool keepTabs) {
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') shown += "\\\\";
        else if (c == '\r') shown += "\\r";
        else if (c == '\n') shown += "\\n";
        else if (c == '\t') shown += keepTabs ? "\t" : "\\t";
        else if (byte < 0x20 || byte == 0x7F) {
            // Room for the backslash, x, two hex digits and the terminator.
            char hex[8];
            FormatInto(hex, "\\x%02X", byte);
            shown += hex;
        } else {
            shown += c;
        }
    }
    return shown;
}

}  // namespace tools
