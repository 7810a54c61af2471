// Compiled with the platform library's include roots only: the platform header
// is found, the program's header is not, so this file must fail to compile.
#include "platform/core/error.h"
#include "updater/entry/settings.h"
