// The process-wide library error state and its code table.
// A failing library function records {code, module, line}; success never clears it.
// Callers print it as "[0x%04X %s:%d]" and never branch on the code.
#pragma once

#include <cstdint>

enum : uint32_t {
    VLIBC_ERR_BUFFER_TOO_SMALL = 0x0100,
    VLIBC_ERR_OUT_OF_MEMORY = 0x0200,
    VLIBC_ERR_FILE_NOT_FOUND = 0x0700,
    VLIBC_ERR_EXISTS_NOT_DIR = 0x0800,
    VLIBC_ERR_OPEN_FAILED = 0x0900,
    VLIBC_ERR_WRITE_FAILED = 0x0B00,
    VLIBC_ERR_BAD_PARAMETERS = 0x0D00,
    VLIBC_ERR_KEY_NOT_FOUND = 0x2000,
    VLIBC_ERR_STAT_FAILED = 0x2700,
    VLIBC_ERR_RENAME_FAILED = 0x2800,
    VLIBC_ERR_SYSTEM_FAILED = 0x2A00,
    VLIBC_ERR_MKDIR_FAILED = 0x3C00,
    VLIBC_ERR_JSON_CONTENT = 0x4000,
    VLIBC_ERR_PIPE_OR_PARSE = 0x8100,
    VLIBC_ERR_FORK_FAILED = 0x9700,
    VLIBC_ERR_PATH_NOT_DIR = 0xA100,
    VLIBC_ERR_OUT_OF_SPACE = 0xBF00,
    VLIBC_ERR_CHILD_FAILED = 0xE300,
};

/// Overwrites the error state with code, module name and line.
void VLIBCErrorRecord(uint32_t code, const char *file, int line);
/// The code of the last recorded failure (0 before any).
uint32_t VLIBCErrorCode();
/// The module name of the last recorded failure (NULL before any).
const char *VLIBCErrorFile();
/// The source line of the last recorded failure.
int VLIBCErrorLine();

/// The module name for messages: a non-null text, "" before any failure.
inline const char *VLIBCErrorFileText() {
    const char *file = VLIBCErrorFile();
    return file ? file : "";
}

/// Records a failure at the calling line under the module name `kModule`
/// that every library source file declares once.
#define VLIBC_ERR_SET(code) VLIBCErrorRecord((code), kModule, __LINE__)

/// Arguments for the "[0x%04X %s:%d]" suffix of a message.
#define VLIBC_ERR_ARGS VLIBCErrorCode(), VLIBCErrorFileText(), VLIBCErrorLine()
