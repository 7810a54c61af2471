// Version records of the installed system and of an update patch, read from
// key-value files. Text fields are always terminated; callers zero a record
// before reading it and never use a record whose read failed.
#pragma once

#include "contract/exitcodes.h"

#include <cstddef>
#include <cstdint>

/// The installed system's release ("/etc.defaults/VERSION" and "velminfo.conf" below a root).
struct SYSTEM_VERSION_INFO {
    int32_t major;
    int32_t minor;
    int32_t versionNumber;  ///< major * 100 + minor % 100
    int32_t buildNumber;
    int32_t buildPhase;
    char productVersion[33];  ///< empty when absent
    char unique[129];         ///< identity of the system model
    char osName[9];           ///< "ORVO" when absent
};

/// The patch's release and the space its archives need, from the patch's "VERSION".
struct PATCH_VERSION_INFO {
    char unique[129];
    char productVersion[33];
    int32_t major;
    int32_t minor;
    int32_t buildPhase;
    int32_t buildNumber;
    int32_t versionNumber;        ///< major * 100 + minor % 100
    int64_t extractSize;          ///< KiB on the system partition
    int64_t packageExtractSize;   ///< KiB on a data volume for the package archive
    int64_t indexdbExtractSize;   ///< KiB for the index database archive
    int64_t hdpackImgExtractSize; ///< KiB for the hardware-pack image archive
};


/// major * 100 + (minor mod 100, C remainder).
constexpr int32_t UPDTVersionNumber(int32_t major, int32_t minor) { return major * 100 + minor % 100; }

/// Reads the system record below root ("/" or "/tmpRoot"). 0, or -1 with *error SysVersion or
/// SysUnique (*error untouched on NULL arguments).
int UPDTGetSysVersionInfo(const char *root, SYSTEM_VERSION_INFO *info, UPDT_EXIT *error);
/// What reading the installed build number found; each caller logs in its own words.
enum class UPDT_BUILD_READ {
    Read,        ///< buf holds the value, which may be empty
    Missing,     ///< the version file has no value for "buildnumber"
    Unreadable,  ///< the version file cannot be read, or the value does not fit buf
};
/// Reads "buildnumber" of the running system's version file into buf (size bytes,
/// zero-filled first). The one reader of the installed build number.
UPDT_BUILD_READ UPDTInstalledBuildRead(char *buf, size_t size);
/// Fixed-array form of UPDTInstalledBuildRead.
template <size_t N>
UPDT_BUILD_READ UPDTInstalledBuildRead(char (&buf)[N]) {
    return UPDTInstalledBuildRead(buf, N);
}
/// A build number text's value as strtol reads it in base 10: leading blanks and a
/// sign allowed, up to the first non-digit; 0 without digits.
long UPDTBuildNumberValue(const char *text);

/// True when the patch's version file at path is a non-empty regular file its owner may read.
bool UPDTPatchVersionFileUsable(const char *path);
/// Reads the patch record from "<patchDir>/VERSION". 0, or -1 with *error PatchVersion or
/// PatchUnique (*error untouched on NULL arguments).
int UPDTGetPatchVersionInfo(const char *patchDir, PATCH_VERSION_INFO *info, UPDT_EXIT *error);
