// Compiled with the include roots of the tools (the platform library, the contract
// layer, the tools' own folders): their headers are found, the program's header is
// not, so this file must fail to compile.
#include "contract/exitcodes.h"
#include "exit_status.h"
#include "platform/core/error.h"
#include "record.h"
#include "updater/entry/settings.h"
