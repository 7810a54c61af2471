// The version record reader. The first input byte chooses the record: odd, the
// installed system's (the next string is "velminfo.conf", the rest "VERSION");
// even, the patch's (the rest is its "VERSION"). Each record is compared with
// what a plain model of the key-value syntax reads from the same texts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "keyvalue_model.h"
#include "updater/checks/versioninfo.h"

namespace {

// The reader's view of one key read into a buffer of `size` bytes: the value's length
// plus one, 0 without a value, -1 when it does not fit; the text in *value.
int ReadKey(const std::string &text, const char *key, size_t size, std::string *value) {
    std::optional<std::string> found = kvmodel::Value(text, key, false);
    value->clear();
    if (!found) return 0;
    if (found->size() + 1 > size) return -1;
    *value = *found;
    return static_cast<int>(found->size()) + 1;
}

// The files live in the scratch directory, which is the working directory, so
// that the record reader's fixed-size paths always hold them.
void EnterScratch() {
    static bool entered = [] {
        FUZZ_CHECK(chdir(fuzz::ScratchDir().c_str()) == 0);
        FUZZ_CHECK(mkdir("etc.defaults", 0755) == 0 && mkdir("patch", 0755) == 0);
        return true;
    }();
    (void)entered;
}

int32_t ToInt32(const std::string &text) { return static_cast<int32_t>(strtol(text.c_str(), nullptr, 10)); }

template <size_t N>
bool Terminated(const char (&text)[N]) {
    return memchr(text, '\0', N) != nullptr;
}

void CheckPatchRecord(const std::string &version) {
    fuzz::WriteFile("patch/VERSION", version);
    PATCH_VERSION_INFO info;
    memset(&info, 0x5a, sizeof info);
    UPDT_EXIT error = UPDT_EXIT::Success;
    int rc = UPDTGetPatchVersionInfo("patch", &info, &error);

    // The model: keys in the reader's order, the first failure decides.
    int expectedError = 0;
    std::string unique, major, minor, phase, product, build, sizes[4];
    auto need = [&](const char *key, size_t size, std::string *value, int code) {
        if (expectedError == 0 && ReadKey(version, key, size, value) < 1) expectedError = code;
    };
    if (version.empty()) expectedError = UPDTExitCode(UPDT_EXIT::PatchVersion);
    need("unique", 129, &unique, UPDTExitCode(UPDT_EXIT::PatchUnique));
    need("majorversion", 5, &major, UPDTExitCode(UPDT_EXIT::PatchVersion));
    need("minorversion", 5, &minor, UPDTExitCode(UPDT_EXIT::PatchVersion));
    need("buildphase", 17, &phase, UPDTExitCode(UPDT_EXIT::PatchVersion));
    ReadKey(version, "productversion", 33, &product);
    need("buildnumber", 9, &build, UPDTExitCode(UPDT_EXIT::PatchVersion));
    const char *sizeKeys[] = {"extractsize", "packageextractsize", "indexdbextractsize", "velmhdpackimgextractsize"};
    for (int i = 0; i < 4; ++i) need(sizeKeys[i], 128, &sizes[i], UPDTExitCode(UPDT_EXIT::PatchVersion));
    int32_t versionNumber = UPDTVersionNumber(ToInt32(major), ToInt32(minor));
    if (expectedError == 0 && !(ToInt32(build) != 0 && versionNumber > 99)) expectedError = UPDTExitCode(UPDT_EXIT::PatchVersion);

    FUZZ_CHECK(rc == (expectedError ? -1 : 0));
    FUZZ_CHECK(UPDTExitCode(error) == expectedError);
    if (rc != 0) return;
    FUZZ_CHECK(Terminated(info.unique) && info.unique == unique);
    FUZZ_CHECK(Terminated(info.productVersion) && info.productVersion == product);
    FUZZ_CHECK(info.major == ToInt32(major) && info.minor == ToInt32(minor));
    FUZZ_CHECK(info.buildPhase == ToInt32(phase) && info.buildNumber == ToInt32(build));
    FUZZ_CHECK(info.versionNumber == versionNumber);
    const int64_t got[] = {info.extractSize, info.packageExtractSize, info.indexdbExtractSize, info.hdpackImgExtractSize};
    for (int i = 0; i < 4; ++i) FUZZ_CHECK(got[i] == strtoll(sizes[i].c_str(), nullptr, 10));
}

void CheckSystemRecord(const std::string &conf, const std::string &version) {
    fuzz::WriteFile("etc.defaults/velminfo.conf", conf);
    fuzz::WriteFile("etc.defaults/VERSION", version);
    SYSTEM_VERSION_INFO info;
    memset(&info, 0x5a, sizeof info);
    UPDT_EXIT error = UPDT_EXIT::Success;
    int rc = UPDTGetSysVersionInfo(".", &info, &error);

    int expectedError = 0;
    std::string unique, osName, major, minor, phase, product, build;
    auto need = [&](const std::string &text, const char *key, size_t size, std::string *value, int code) {
        if (expectedError == 0 && ReadKey(text, key, size, value) < 1) expectedError = code;
    };
    need(conf, "unique", 129, &unique, UPDTExitCode(UPDT_EXIT::SysUnique));
    if (ReadKey(conf, "os_name", 9, &osName) < 1 || osName.empty()) osName = "ORVO";
    need(version, "majorversion", 5, &major, UPDTExitCode(UPDT_EXIT::SysVersion));
    need(version, "minorversion", 5, &minor, UPDTExitCode(UPDT_EXIT::SysVersion));
    need(version, "buildphase", 17, &phase, UPDTExitCode(UPDT_EXIT::SysVersion));
    ReadKey(version, "productversion", 33, &product);
    need(version, "buildnumber", 9, &build, UPDTExitCode(UPDT_EXIT::SysVersion));
    int32_t versionNumber = UPDTVersionNumber(ToInt32(major), ToInt32(minor));
    if (expectedError == 0 && !(ToInt32(build) != 0 && versionNumber > 99)) expectedError = UPDTExitCode(UPDT_EXIT::SysVersion);

    FUZZ_CHECK(rc == (expectedError ? -1 : 0));
    FUZZ_CHECK(UPDTExitCode(error) == expectedError);
    if (rc != 0) return;
    FUZZ_CHECK(Terminated(info.unique) && info.unique == unique);
    FUZZ_CHECK(Terminated(info.osName) && info.osName == osName);
    FUZZ_CHECK(Terminated(info.productVersion) && info.productVersion == product);
    FUZZ_CHECK(info.major == ToInt32(major) && info.minor == ToInt32(minor));
    FUZZ_CHECK(info.buildPhase == ToInt32(phase) && info.buildNumber == ToInt32(build));
    FUZZ_CHECK(info.versionNumber == versionNumber);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    EnterScratch();
    if (data[0] & 1) {
        FuzzedDataProvider input(data + 1, size - 1);
        std::string conf = input.ConsumeRandomLengthString(512);
        CheckSystemRecord(conf, input.ConsumeRemainingBytesAsString());
    } else {
        CheckPatchRecord(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
    }
    return 0;
}
