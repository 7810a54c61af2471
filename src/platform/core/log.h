// The logging convention: every diagnostic goes to syslog at LOG_ERR and
// begins "%s:%d " with the module name and the source line. Each source file
// declares `constexpr const char kModule[] = "...";` with its module name.
#pragma once

#include <syslog.h>

/// syslog(LOG_ERR, "%s:%d <fmt>", kModule, __LINE__, ...)
#define VLOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, kModule, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

/// The same at LOG_DEBUG, for the few lines the library writes at debug priority.
#define VLOG_DEBUG(fmt, ...) syslog(LOG_DEBUG, "%s:%d " fmt, kModule, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
