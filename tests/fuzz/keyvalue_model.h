// A plain model of the key-value file syntax on whole texts, for the fuzz
// targets of the key-value reader and writer and of the version records.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kvmodel {

/// The lines of a text as getline gives them: each with its newline, the last one without when the text ends without.
inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        line += c;
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

/// The text up to its first zero byte.
inline std::string CString(const std::string &text) { return text.substr(0, text.find('\0')); }

/// Blanks at both ends go (space, tab, CR, LF), then one pair of enclosing double quotes.
inline std::string Trim(std::string text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.erase(0, 1);
    while (!text.empty() && blank(text.back())) text.pop_back();
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text;
}

/// True when the line (as a C string) is not a comment and its trimmed text before the first '=' is the key.
inline bool KeyMatches(const std::string &line, const std::string &key) {
    std::string text = CString(line);
    if (text.empty() || text[0] == ';' || text[0] == '#') return false;
    size_t equals = text.find('=');
    if (equals == std::string::npos) return false;
    return Trim(text.substr(0, equals)) == CString(key);
}

/// The value the reader finds for key: the first matching line decides (or, with lastWins, the
/// last matching line that has a value). No value: nothing after the '=' but the newline.
inline std::optional<std::string> Value(const std::string &text, const std::string &key, bool lastWins) {
    std::optional<std::string> found;
    for (const std::string &line : Lines(text)) {
        if (!KeyMatches(line, key)) continue;
        std::string part = line.substr(line.find('=') + 1);
        if (!part.empty() && part.back() == '\n') part.pop_back();
        part = CString(part);
        if (!part.empty()) found = Trim(part);
        if (!lastWins) break;
    }
    return found;
}

}  // namespace kvmodel
