// Text from files shown in messages: control characters (a CR, a tab, an
// escape sequence) would move the cursor or hide what is wrong, so they are
// shown escaped.
#pragma once

#include <string>
#include <string_view>

namespace tools {

/// `text` with its control characters and DEL written as \r, \n, \t or \xNN and a backslash
/// doubled; every other byte as it is. With `keepTabs` a tab stays a tab (it moves the cursor
/// only to the next tab stop: lines whose fields a tab separates stay readable).
std::string Printable(std::string_view text, bool keepTabs = false);

}  // namespace tools
