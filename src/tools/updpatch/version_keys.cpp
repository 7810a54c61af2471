/*
 * Builds and checks the key=value list written as a patch's VERSION file. AddVersionText splits
 * text into lines, and AddVersionArgument takes one command-line pair. Both hand each pair to
 * AddPair, which trims it, strips one pair of quotes, checks the key's characters and replaces a
 * repeated key where it first stood. VersionKeysComplete then checks the gathered list against the
 * table of required keys, longest lengths and decimal form. VersionText writes the list back as
 * key="value" lines, which AddVersionText reads back to the same pairs, because AddPair refuses
 * quotes and line breaks in values.
 */
#include "version_keys.h"

#include <algorithm>
#include <string_view>

namespace updpatch {
namespace {

// Keys the updater reads from a patch's "VERSION", with the longest value its buffers take;
// all but "unique" are decimal numbers.
struct RequiredKey {
    const char *key;
    size_t longest;
};
// VersionKeysComplete checks these in this order, so the first failing entry is the one reported.
// Keys outside the table are kept but not checked.
constexpr RequiredKey kRequiredKeys[] = {
    {"unique", 128},       {"majorversion", 4},         {"minorversion", 4},
    {"buildphase", 16},    {"buildnumber", 8},          {"extractsize", 127},
    {"packageextractsize", 127}, {"indexdbextractsize", 127}, {"velmhdpackimgextractsize", 127},
};

// Strips spaces, tabs and carriage returns from both ends, so CRLF lines lose their CR; all-blank
// text becomes empty.
std::string_view Trim(std::string_view text) {
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

bool IsDecimal(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool KeyUsable(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

bool AddPair(std::string_view line, VersionKeys *keys, std::string *why) {
    // Only the first "=" splits the line, so a value may hold further "=" signs: "a=b=c" gives key
    // a and value b=c.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        *why = "not a key=value line: \"" + std::string(line) + "\"";
        return false;
    }
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    // One pair of enclosing quotes is removed after trimming: ` buildnumber = "42" ` becomes key
    // buildnumber with value 42. A lone quote, as in "x, stays and is refused below.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!KeyUsable(key)) {
        *why = "not a usable key (letters, digits, \"_\", \"-\", \".\"): \"" + std::string(key) + "\"";
        return false;
    }
    // Quotes and line breaks are refused so that the key="value" output of VersionText reads back
    // unchanged.
    if (value.find_first_of("\"\n") != std::string_view::npos) {
        *why = "the value of " + std::string(key) + " holds a double quote or a line break";
        return false;
    }
    // A linear search. A repeated key overwrites the value but keeps its first position, so the
    // output follows the order in which keys first appeared.
    auto it = std::find_if(keys->begin(), keys->end(), [&](const auto &kv) { return kv.first == key; });
    if (it != keys->end()) it->second = value;
    else keys->emplace_back(key, value);
    return true;
}

}  // namespace

bool AddVersionText(const std::string &text, VersionKeys *keys, std::string *why) {
    std::string_view rest(text);
    // number counts every line, blank and comment lines included, so reported numbers match the
    // text. A last line without a newline is still read: find returns npos and the whole rest is
    // taken.
    for (int number = 1; !rest.empty(); ++number) {
        size_t end = rest.find('\n');
        std::string_view line = Trim(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        // Pairs from lines before the failing one stay in *keys.
        if (!AddPair(line, keys, why)) {
            *why = "line " + std::to_string(number) + ": " + *why;
            return false;
        }
    }
    return true;
}

bool AddVersionArgument(const std::string &argument, VersionKeys *keys, std::string *why) {
    // A line break gets its own message here; AddPair alone would report it as a bad key or value.
    if (argument.find('\n') != std::string::npos) {
        *why = "a key=value argument with a line break";
        return false;
    }
    return AddPair(argument, keys, why);
}

bool VersionKeysComplete(const VersionKeys &keys, std::string *why) {
    auto find = [&](std::string_view key) {
        return std::find_if(keys.begin(), keys.end(), [&](const auto &kv) { return kv.first == key; });
    };
    for (const RequiredKey &required : kRequiredKeys) {
        const std::string key = required.key;
        auto it = find(key);
        // An empty value counts as missing.
        if (it == keys.end() || it->second.empty()) {
            *why = "VERSION key missing: " + key;
            return false;
        }
        if (it->second.size() > required.longest) {
            *why = "the value of " + key + " is longer than " + std::to_string(required.longest) + " characters";
            return false;
        }
        // Every required key except unique must be digits only. With lengths of at most 8 digits,
        // the stol calls below cannot overflow.
        if (key != "unique" && !IsDecimal(it->second)) {
            *why = "the value of " + key + " is not a decimal number: \"" + it->second + "\"";
            return false;
        }
    }
    // The updater refuses a build number of 0 and a version below 1.0.
    if (std::stol(find("buildnumber")->second) == 0) {
        *why = "the build number is 0";
        return false;
    }
    // Leading zeros are allowed, so "00" converts to 0 and is refused here, as it is for the build
    // number.
    if (std::stol(find("majorversion")->second) == 0) {
        *why = "the major version is 0";
        return false;
    }
    return true;
}

std::string VersionText(const VersionKeys &keys) {
    std::string text;
    // Every value is written in double quotes, numbers included, one line per pair in list order.
    for (const auto &[key, value] : keys) text += key + "=\"" + value + "\"\n";
    return text;
}

}  // namespace updpatch
