/*
 * Reads the terminal's width and whether the environment asks for plain output, and turns SIGWINCH
 * into a flag. The handler only sets gResized. The caller keeps the signal blocked except during
 * its wait and collects each arrival with TakeResize.
 */
#include "terminal.h"

#include <sys/ioctl.h>

#include <cstdlib>
#include <cstring>

namespace updwatch {
namespace {

volatile sig_atomic_t gResized = 0;

void OnResize(int) { gResized = 1; }

}  // namespace

int TerminalColumns(int fd) {
    struct winsize size = {};
    // A failed ioctl, as on an fd that is no terminal, gives 0.
    if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

bool PlainLinesWanted() {
    const char *term = std::getenv("TERM");
    const char *noColor = std::getenv("NO_COLOR");
    return (term && std::strcmp(term, "dumb") == 0) || (noColor && *noColor);
}

void CatchResizes(sigset_t *waitMask) {
    struct sigaction action = {};
    action.sa_handler = OnResize;
    sigemptyset(&action.sa_mask);
    sigaction(SIGWINCH, &action, nullptr);
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    // The previous mask comes back in waitMask, and SIGWINCH is then removed from it.
    sigprocmask(SIG_BLOCK, &winch, waitMask);
    sigdelset(waitMask, SIGWINCH);
}

bool TakeResize() {
    if (!gResized) return false;
    gResized = 0;
    return true;
}

}  // namespace updwatch
