#include "platform/core/error.h"

namespace {
[[maybe_unused]] constexpr const char kModule[] = "error.c";

// One unguarded record for the whole process, all zero at start.
struct ErrorState {
    uint32_t code;
    const char *file;
    int line;
} gErrorState;
}  // namespace

void VLIBCErrorRecord(uint32_t code, const char *file, int line) {
    gErrorState.code = code;
    gErrorState.file = file;
    gErrorState.line = line;
}

uint32_t VLIBCErrorCode() { return gErrorState.code; }
const char *VLIBCErrorFile() { return gErrorState.file; }
int VLIBCErrorLine() { return gErrorState.line; }
