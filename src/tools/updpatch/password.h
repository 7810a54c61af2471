// The password of a secret key: read from a descriptor the caller hands over
// (--password-fd N), or asked for on the terminal without echo. Never taken
// from the command line, where any user could read it.
#pragma once

#include <string>

namespace updpatch {

/// Where a password comes from.
struct PasswordSource {
    int fd = -1;              ///< read from this descriptor (to the first line end), when >= 0
    bool none = false;        ///< no password at all (keygen --no-password)
};

/// Reads the password: the descriptor's first line, or the terminal's answer to `prompt` (asked
/// twice when `confirm`, both answers must agree). False with the reason in *why, also when
/// there is neither a descriptor nor a terminal.
bool ReadPassword(const PasswordSource &source, const char *prompt, bool confirm, std::string *password,
                  std::string *why);

}  // namespace updpatch
