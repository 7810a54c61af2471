// The keys of a patch's "VERSION": read from a small key=value file and the
// command line, checked for what the updater needs, written as key="value".
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace updpatch {

/// The largest VERSION the tool reads from a patch (a few hundred bytes in practice).
constexpr size_t kVersionMax = size_t{64} << 10;
constexpr const char *kVersionBound = "64 KiB";

using VersionKeys = std::vector<std::pair<std::string, std::string>>;

/// Adds the key=value lines of `text` (blank lines and "#" comments skipped; blanks around
/// keys and values and one pair of enclosing double quotes removed) to *keys. A later key
/// replaces an earlier one in place. False with the line's fault in *why.
bool AddVersionText(const std::string &text, VersionKeys *keys, std::string *why);

/// Adds one "KEY=VALUE" argument to *keys, as AddVersionText does for a line.
bool AddVersionArgument(const std::string &argument, VersionKeys *keys, std::string *why);

/// True when every key the updater reads from a patch is there with a usable value.
bool VersionKeysComplete(const VersionKeys &keys, std::string *why);

/// The "VERSION" text: one key="value" line per key, in order.
std::string VersionText(const VersionKeys &keys);

}  // namespace updpatch
