// Leak check for code run inside the appliance: the callable's child ends with
// _exit, so the sanitizer's exit-time check never runs; callables ask for it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
/// True when the leak sanitizer finds nothing unreachable (always true without it).
inline bool NoLeaks() { return __lsan_do_recoverable_leak_check() == 0; }
#else
inline bool NoLeaks() { return true; }
#endif
