/*
 * Reads the installed system's and an update patch's version records from key-value files into
 * fixed structs, turning text values into integers and checking that each record names a real
 * release. ReadKey zero-fills a buffer and sorts the reader's returned length into value, no value
 * or read error. Each public reader walks its keys in a fixed order, stops at the first required
 * key that fails, sets *error and returns -1. The output record is zeroed and filled only after
 * every key is read, so an early failure leaves it untouched; a failed final version test leaves
 * it filled.
 */
#include "updater/checks/versioninfo.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "contract/paths.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/core/pathjoin.h"
#include "platform/hw/hw.h"
#include "platform/keyvalue/keyvalue.h"

namespace {
constexpr const char kModule[] = "updater_util.c";

// The model defaults file below a system's root.
constexpr const char *kSysConfFile = VELM_MODEL_DEFAULTS_FILE + 1;
// Used when "os_name" is absent, empty or unreadable.
constexpr const char kDefaultOsName[] = "ORVO";

// What reading one key gave: a value, no value (the key is absent), or a read error.
enum class KeyRead { kValue, kNoValue, kError };

// Reads key into a zero-filled buffer. The callers log what is missing in their own words.
template <size_t N>
KeyRead ReadKey(const char *path, const char *key, char (&value)[N]) {
    // Clears all N bytes before each read, so nothing from an earlier value in the same buffer
    // survives.
    memset(value, 0, N);
    // N goes to the reader as an int size; the returned length alone decides the result: positive
    // is kValue, 0 is kNoValue, negative is kError.
    int length = VLIBCFileGetKeyValue(path, key, value, static_cast<int>(N), 0);
    if (length > 0) return KeyRead::kValue;
    return length == 0 ? KeyRead::kNoValue : KeyRead::kError;
}

// Base-10 strtol with no error check: "abc" or "" gives 0, "12x" gives 12, and values beyond int32
// are narrowed by the cast.
int32_t ToInt32(const char *text) { return static_cast<int32_t>(strtol(text, nullptr, 10)); }
int64_t ToInt64(const char *text) { return static_cast<int64_t>(strtoll(text, nullptr, 10)); }

}  // namespace

bool UPDTPatchVersionFileUsable(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    // Masks the file type and the owner-read bit together, so a directory or a regular file
    // without owner read fails; stat follows symbolic links.
    if ((st.st_mode & (S_IFMT | S_IRUSR)) != (S_IFREG | S_IRUSR)) return false;
    // An empty file is refused even when it is readable.
    return st.st_size > 0;
}

int UPDTGetSysVersionInfo(const char *root, SYSTEM_VERSION_INFO *info, UPDT_EXIT *error) {
    if (!root || !info || !error) {
        VLOG("bad parameters");
        return -1;
    }
    // A root long enough that a join does not fit 128 bytes leaves joined false, which is reported
    // as SysUnique.
    char confPath[128];
    char versionPath[128];
    // A root whose files' paths do not fit has no readable record.
    bool joined = PathJoin(confPath, root, kSysConfFile) && PathJoin(versionPath, root, UPDT_VERSION_FILE_IN_ROOT);

    char unique[129], osName[9], major[5], minor[5], phase[17], product[33], build[9];
    // The || skips the read when a join failed; "unique" is required, and "os_name" is not.
    if (!joined || ReadKey(confPath, "unique", unique) != KeyRead::kValue) {
        VLOG("fail to read company in %s", confPath);
        *error = UPDT_EXIT::SysUnique;
        return -1;
    }
    if (ReadKey(confPath, "os_name", osName) != KeyRead::kValue || osName[0] == '\0') FormatInto(osName, "%s", kDefaultOsName);

    // Required keys are read in this order, and the first one missing or unreadable returns
    // SysVersion.
    if (ReadKey(versionPath, "majorversion", major) != KeyRead::kValue) {
        VLOG("fail to read major version in %s", versionPath);
        *error = UPDT_EXIT::SysVersion;
        return -1;
    }
    if (ReadKey(versionPath, "minorversion", minor) != KeyRead::kValue) {
        VLOG("fail to read minor version in %s", versionPath);
        *error = UPDT_EXIT::SysVersion;
        return -1;
    }
    if (ReadKey(versionPath, "buildphase", phase) != KeyRead::kValue) {
        VLOG("fail to read buildphase in %s", versionPath);
        *error = UPDT_EXIT::SysVersion;
        return -1;
    }
    // A missing product version is normal; only a read error is worth a line.
    if (ReadKey(versionPath, "productversion", product) == KeyRead::kError) {
        VLOG("fail to read porduct version in %s", versionPath);
        // Clears whatever the failed read left, so the record gets an empty product version.
        memset(product, 0, sizeof product);
    }
    if (ReadKey(versionPath, "buildnumber", build) != KeyRead::kValue) {
        VLOG("fail to read buildnumber in %s", versionPath);
        *error = UPDT_EXIT::SysVersion;
        return -1;
    }

    // Zeroed first, so the text fields are zero past their copied strings.
    memset(info, 0, sizeof *info);
    info->major = ToInt32(major);
    info->minor = ToInt32(minor);
    info->buildNumber = ToInt32(build);
    info->buildPhase = ToInt32(phase);
    // For example, major "6" and minor "2" give 602; minor "105" gives 605.
    info->versionNumber = UPDTVersionNumber(info->major, info->minor);
    FormatInto(info->unique, "%s", unique);
    FormatInto(info->osName, "%s", osName);
    FormatInto(info->productVersion, "%s", product);

    // Needs a non-zero build and a version of at least 100: major 0 with minor 99 gives 99 and
    // fails, as does major 1 with minor -5 (95).
    if (info->buildNumber != 0 && info->versionNumber > 99) return 0;
    VLOG("bad buildnumber or version of system in [%s]: %s, %s, %s", root, build, major, minor);
    *error = UPDT_EXIT::SysVersion;
    return -1;
}

int UPDTGetPatchVersionInfo(const char *patchDir, PATCH_VERSION_INFO *info, UPDT_EXIT *error) {
    if (!patchDir || !info || !error) {
        VLOG("bad parameters");
        return -1;
    }
    // The 512-byte buffer; a join that does not fit, or an unusable file, gives PatchVersion.
    char path[512];
    if (!PathJoin(path, patchDir, UPDT_PATCH_VERSION) || !UPDTPatchVersionFileUsable(path)) {
        VLOG("the file [%s]", path);
        *error = UPDT_EXIT::PatchVersion;
        return -1;
    }

    char unique[129], major[5], minor[5], phase[17], product[33], build[9];
    char extract[128], package[128], indexdb[128], hdpack[128];
    // Read first, and its failure returns PatchUnique without a log line.
    if (ReadKey(path, "unique", unique) != KeyRead::kValue) {
        *error = UPDT_EXIT::PatchUnique;
        return -1;
    }
    struct RequiredKey {
        const char *key;
        char *value;
        int size;
        const char *failure;
    };
    // Read in this order; the first failure ends the read.
    const RequiredKey versionKeys[] = {
        {"majorversion", major, sizeof major, "Fail to read new major version"},
        {"minorversion", minor, sizeof minor, "Fail to read new minor version"},
        {"buildphase", phase, sizeof phase, "Fail to read new build phase"},
    };
    const RequiredKey sizeKeys[] = {
        {"buildnumber", build, sizeof build, "Fail to read new build number"},
        {"extractsize", extract, sizeof extract, "Fail to get patch size"},
        {"packageextractsize", package, sizeof package, "Fail to get package size"},
        {"indexdbextractsize", indexdb, sizeof indexdb, "Fail to get indexdb size"},
        {"velmhdpackimgextractsize", hdpack, sizeof hdpack, "Fail to get velmhdpack size"},
    };
    // Any length below 1, whether no value or read error, counts as failure here, unlike ReadKey,
    // which keeps the two apart.
    auto readRequired = [&](const RequiredKey &k) {
        memset(k.value, 0, static_cast<size_t>(k.size));
        if (VLIBCFileGetKeyValue(path, k.key, k.value, k.size, 0) >= 1) return true;
        VLOG("%s", k.failure);
        *error = UPDT_EXIT::PatchVersion;
        return false;
    };
    for (const RequiredKey &k : versionKeys)
        if (!readRequired(k)) return -1;
    // The optional product version is read between the version keys and the size keys, so its read
    // error is logged before any size-key failure.
    if (ReadKey(path, "productversion", product) == KeyRead::kError) {
        VLOG("Fail to read new product version");
        memset(product, 0, sizeof product);
    }
    for (const RequiredKey &k : sizeKeys)
        if (!readRequired(k)) return -1;

    memset(info, 0, sizeof *info);
    FormatInto(info->unique, "%s", unique);
    FormatInto(info->productVersion, "%s", product);
    info->major = ToInt32(major);
    info->minor = ToInt32(minor);
    info->buildPhase = ToInt32(phase);
    info->buildNumber = ToInt32(build);
    info->versionNumber = UPDTVersionNumber(info->major, info->minor);
    // Sizes go through strtoll with no check: non-numeric text gives 0, and negative values pass.
    info->extractSize = ToInt64(extract);
    info->packageExtractSize = ToInt64(package);
    info->indexdbExtractSize = ToInt64(indexdb);
    info->hdpackImgExtractSize = ToInt64(hdpack);

    // The same release test as for the system record, so a build number of 0 or a version below
    // 100 fails.
    if (info->buildNumber != 0 && info->versionNumber > 99) return 0;
    VLOG("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build, major, minor);
    *error = UPDT_EXIT::PatchVersion;
    return -1;
}

UPDT_BUILD_READ UPDTInstalledBuildRead(char *buf, size_t size) {
    if (!buf || size == 0) return UPDT_BUILD_READ::Unreadable;
    memset(buf, 0, size);
    // A negative length, including one from a value that does not fit, is Unreadable; 0 is
    // Missing.
    int length = VLIBCFileGetKeyValue(UPDT_VERSION_FILE, "buildnumber", buf, static_cast<int>(size), 0);
    if (length < 0) return UPDT_BUILD_READ::Unreadable;
    return length == 0 ? UPDT_BUILD_READ::Missing : UPDT_BUILD_READ::Read;
}

// Returns the full long without the int32 narrowing that ToInt32 applies.
long UPDTBuildNumberValue(const char *text) { return strtol(text, nullptr, 10); }
