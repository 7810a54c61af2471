// The terminal the viewer draws on: its width (TIOCGWINSZ), told again after
// SIGWINCH, and whether it wants plain lines (TERM=dumb, NO_COLOR).
#pragma once

#include <signal.h>

namespace updwatch {

/// The width of the terminal on `fd` in columns; 0 when it is not known.
int TerminalColumns(int fd);

/// True when the environment asks for plain lines: TERM is "dumb" or NO_COLOR is set and not empty.
bool PlainLinesWanted();

/// Blocks SIGWINCH and notes its arrival; *waitMask is the mask to wait with, in which it is
/// not blocked (so it interrupts only the wait).
void CatchResizes(sigset_t *waitMask);

/// True once after each SIGWINCH.
bool TakeResize();

}  // namespace updwatch
