/*
 * Gets a password from one of three sources chosen by PasswordSource: none at all, a given
 * descriptor, or the terminal with echo turned off. When asked, the terminal prompts twice and the
 * two answers must match; the second copy is wiped afterwards.
 */
#include "password.h"

#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "files.h"
#include "platform/core/unique.h"
#include "platform/proc/proc.h"

namespace updpatch {
namespace {

constexpr size_t kPasswordMax = 1024;

// Reads one line from fd (without its end) into *line. False on a read error or an over-long line.
bool ReadLine(int fd, std::string *line, std::string *why) {
    line->clear();
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = tools::ErrnoMessage("cannot read the password from", "descriptor " + std::to_string(fd));
            return false;
        }
        // End of input also ends the line, so a password without a final newline is taken whole.
        if (n == 0 || c == '\n') break;
        // The check comes before appending, so 1024 bytes are accepted and a 1025th byte fails.
        if (line->size() >= kPasswordMax) {
            *why = "the password is longer than " + std::to_string(kPasswordMax) + " bytes";
            return false;
        }
        line->push_back(c);
    }
    // Dropping a final CR lets a password given with a CR LF end match one given with LF.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

// Asks on the terminal with echo off; the echo comes back whatever happens.
bool AskTerminal(int tty, const char *prompt, std::string *answer, std::string *why) {
    struct termios saved;
    if (tcgetattr(tty, &saved) != 0) {
        *why = tools::ErrnoMessage("cannot use the terminal", "/dev/tty");
        return false;
    }
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the newline, so the cursor moves on after Enter even though the typed
    // characters are hidden.
    quiet.c_lflag |= ECHONL;
    const std::string text = std::string(prompt) + ": ";
    // TCSAFLUSH discards input typed before the prompt, so it cannot leak into the password.
    if (!ProcWriteAll(tty, text.data(), text.size()) || tcsetattr(tty, TCSAFLUSH, &quiet) != 0) {
        *why = tools::ErrnoMessage("cannot use the terminal", "/dev/tty");
        return false;
    }
    // The restore is set up only once echo is actually off and runs on every return, including a
    // failing read.
    ScopeExit restore([&] { tcsetattr(tty, TCSAFLUSH, &saved); });
    return ReadLine(tty, answer, why);
}

}  // namespace

bool ReadPassword(const PasswordSource &source, const char *prompt, bool confirm, std::string *password,
                  std::string *why) {
    password->clear();
    if (source.none) return true;
    // A descriptor takes precedence over the terminal and is read once, with no confirmation.
    if (source.fd >= 0) return ReadLine(source.fd, password, why);
    UniqueFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty) {
        *why = "no terminal to ask for the password: give it with --password-fd N";
        return false;
    }
    if (!AskTerminal(tty.get(), prompt, password, why)) return false;
    if (!confirm) return true;
    std::string again;
    const bool asked = AskTerminal(tty.get(), "The same password again", &again, why);
    const bool same = asked && again == *password;
    sodium_memzero(again.data(), again.size());
    // When asking failed, *why already holds that reason and is left as it is.
    if (asked && !same) *why = "the two passwords differ";
    return same;
}

}  // namespace updpatch
