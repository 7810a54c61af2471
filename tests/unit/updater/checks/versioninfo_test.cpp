/*
 * Tests the readers of system version info (etc.defaults/VERSION and etc.defaults/velminfo.conf
 * under a given root) and of patch version info (VERSION in a given directory). Each read goes
 * through ReadIsolated, which runs the reader in a child, copies the filled record back through a
 * shared anonymous mapping and folds the outcome into the child's exit status. Case tables pair
 * file contents with the expected status, and on success with the expected fields.
 */
#include "updater/checks/versioninfo.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

// Runs the reader in a child with a private /dev (no host syslog); the record
// comes back through shared memory, the result code as exit status (0 = read).
template <typename Record, typename Reader>
int ReadIsolated(Record *out, Reader reader) {
    // MAP_SHARED makes the child's store visible to the parent; a private mapping would lose it
    // when the child ends.
    void *shared = mmap(nullptr, sizeof(Record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // -2 is never an expected status, so a failed mapping fails every check of the code.
    if (shared == MAP_FAILED) return -2;
    int status = RunInChild(
        [&] {
            Record record = {};
            UPDT_EXIT error = UPDT_EXIT::Success;
            int rc = reader(&record, &error);
            *static_cast<Record *>(shared) = record;
            // 0 on success; 99 when the reader failed but left the error at Success; otherwise the
            // error's exit code.
            return rc == 0 ? 0 : (error == UPDT_EXIT::Success ? 99 : UPDTExitCode(error));
        },
        true);
    *out = *static_cast<Record *>(shared);
    munmap(shared, sizeof(Record));
    return status;
}

// Same value as the unique line of kPatchVersion, so both readers are checked against it.
const std::string kUnique = "velmx86_model1";

// code is the expected exit status; versionNumber and osName are checked only when it is 0.
struct SysCase {
    const char *name;
    std::string version;  // content of etc.defaults/VERSION
    std::string conf;     // content of etc.defaults/velminfo.conf
    int code;
    int versionNumber;
    const char *osName;
};

// The version number is major * 100 + minor % 100: 6 and 2 give 602, 6 and 105 give 605. 0 and 99
// give 99 and are refused, 1 and 0 give 100 and pass. Quoted and bare values read alike, a missing
// product version or an empty os_name still passes, and unique may be 128 characters but not 129.
TEST(SysVersionInfo, ArithmeticValidationAndCodes) {
    // Lines shared by most cases; those that test the build lines write their own.
    const std::string base = "buildphase=3\nproductversion=\"5.2\"\nbuildnumber=5644\n";
    const std::string conf = "unique=\"" + kUnique + "\"\n";
    const SysCase cases[] = {
        {"602", "majorversion=\"6\"\nminorversion=\"2\"\n" + base, conf, 0, 602, "ORVO"},
        {"minor mod 100", "majorversion=6\nminorversion=105\n" + base, conf, 0, 605, "ORVO"},
        {"99 refused", "majorversion=0\nminorversion=99\n" + base, conf, 6, 0, nullptr},
        {"100 accepted", "majorversion=1\nminorversion=0\n" + base, conf, 0, 100, "ORVO"},
        {"build 0", "majorversion=6\nminorversion=0\nbuildphase=0\nbuildnumber=0\n", conf, 6, 0, nullptr},
        {"build not numeric", "majorversion=6\nminorversion=0\nbuildphase=0\nbuildnumber=abc\n", conf, 6, 0, nullptr},
        {"no buildphase", "majorversion=6\nminorversion=0\nbuildnumber=7000\n", conf, 6, 0, nullptr},
        {"major too long", "majorversion=12345\nminorversion=0\n" + base, conf, 6, 0, nullptr},
        {"no product version", "majorversion=6\nminorversion=0\nbuildphase=0\nbuildnumber=7000\n", conf, 0, 600, "ORVO"},
        {"os name", "majorversion=6\nminorversion=0\n" + base, conf + "os_name=Other\n", 0, 600, "Other"},
        {"empty os name", "majorversion=6\nminorversion=0\n" + base, conf + "os_name=\"\"\n", 0, 600, "ORVO"},
        {"no unique", "majorversion=6\nminorversion=0\n" + base, "os_name=X\n", 8, 0, nullptr},
        {"unique 129", "majorversion=6\nminorversion=0\n" + base, "unique=" + std::string(129, 'u') + "\n", 8, 0, nullptr},
        {"unique 128", "majorversion=6\nminorversion=0\n" + base, "unique=" + std::string(128, 'u') + "\n", 0, 600, "ORVO"},
        {"binary VERSION", std::string("\0\x01\xff=\n\x7f", 6), conf, 6, 0, nullptr},
    };
    for (const SysCase &c : cases) {
        TempDir root;
        std::filesystem::create_directories(root / "etc.defaults");
        WriteFile(root / "etc.defaults/VERSION", c.version);
        WriteFile(root / "etc.defaults/velminfo.conf", c.conf);
        SYSTEM_VERSION_INFO info;
        // The root is passed so the reader looks under the temporary directory instead of the
        // host's /.
        int code = ReadIsolated(&info, [&](SYSTEM_VERSION_INFO *r, UPDT_EXIT *e) { return UPDTGetSysVersionInfo(root.path().c_str(), r, e); });
        EXPECT_EQ(code, c.code) << c.name;
        // Fields are checked only when both the expected and the actual status are 0; a wrong
        // status is reported once.
        if (c.code != 0 || code != 0) continue;
        EXPECT_EQ(info.versionNumber, c.versionNumber) << c.name;
        EXPECT_STREQ(info.osName, c.osName) << c.name;
    }
}

// Each quoted value must reach its own integer or string field unquoted.
TEST(SysVersionInfo, FillsEveryField) {
    TempDir root;
    std::filesystem::create_directories(root / "etc.defaults");
    WriteFile(root / "etc.defaults/VERSION", "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"4\"\nproductversion=\"6.2\"\nbuildnumber=\"7321\"\n");
    WriteFile(root / "etc.defaults/velminfo.conf", "unique=\"" + kUnique + "\"\nos_name=\"ORVO\"\n");
    SYSTEM_VERSION_INFO info;
    ASSERT_EQ(ReadIsolated(&info, [&](SYSTEM_VERSION_INFO *r, UPDT_EXIT *e) { return UPDTGetSysVersionInfo(root.path().c_str(), r, e); }), 0);
    EXPECT_EQ(info.major, 6);
    EXPECT_EQ(info.minor, 2);
    EXPECT_EQ(info.buildPhase, 4);
    EXPECT_EQ(info.buildNumber, 7321);
    EXPECT_STREQ(info.productVersion, "6.2");
    EXPECT_EQ(std::string(info.unique), kUnique);
}

// Holds every key the patch reader needs; the last size, 8589934592, is 2^33 and does not fit in
// 32 bits.
const char kPatchVersion[] =
    "unique=\"velmx86_model1\"\nmajorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"0\"\nproductversion=\"6.0\"\n"
    "buildnumber=\"7321\"\nextractsize=\"300000\"\npackageextractsize=\"614400\"\nindexdbextractsize=\"12\"\n"
    "velmhdpackimgextractsize=\"8589934592\"\n";

// The patch VERSION without the line of key.
std::string Without(const std::string &key) {
    std::string text = kPatchVersion;
    // The newline in front makes "extractsize" match only its own line and not
    // packageextractsize's.
    size_t at = text.find("\n" + key + "=");
    // For the first key there is no newline before it: find returns 0, and 0 - 1 wraps to npos.
    if (at == std::string::npos) at = text.find(key + "=") - 1;
    size_t end = text.find('\n', at + 1);
    // Erases from the line's start through its newline. For "unique", at is npos, so at + 1 wraps
    // to 0 and end - at to end + 1, which removes the first line whole.
    return text.erase(at + 1, end - at);
}

// Besides the file itself, every key but productversion is needed. A missing or over-long unique
// gives 9; every other refusal here, including a version number of 99, gives 7. A size holding
// quotes and percent signs still reads.
TEST(PatchVersionInfo, FileAndKeyRefusals) {
    struct Case {
        const char *name;
        std::string content;
        mode_t mode;
        int code;
    } cases[] = {
        {"valid", kPatchVersion, 0644, 0},
        {"empty file", "", 0644, 7},
        {"owner cannot read", kPatchVersion, 0244, 7},
        {"no unique", Without("unique"), 0644, 9},
        {"unique 129", std::string("unique=") + std::string(129, 'u') + "\n" + Without("unique"), 0644, 9},
        {"no major", Without("majorversion"), 0644, 7},
        {"no minor", Without("minorversion"), 0644, 7},
        {"no buildphase", Without("buildphase"), 0644, 7},
        {"no product version", Without("productversion"), 0644, 0},
        {"no buildnumber", Without("buildnumber"), 0644, 7},
        {"no extractsize", Without("extractsize"), 0644, 7},
        {"no packageextractsize", Without("packageextractsize"), 0644, 7},
        {"no indexdbextractsize", Without("indexdbextractsize"), 0644, 7},
        {"no velmhdpackimgextractsize", Without("velmhdpackimgextractsize"), 0644, 7},
        {"major 0 minor 99", "majorversion=0\nminorversion=99\n" + Without("majorversion"), 0644, 7},
        {"size with quotes and percent", Without("extractsize") + "extractsize=\"%n%s\"\n", 0644, 0},
    };
    for (const Case &c : cases) {
        TempDir dir;
        WriteFile(dir / "VERSION", c.content);
        // Applied after writing, so mode 0244 leaves a file that has content but that its owner
        // cannot read.
        chmod((dir / "VERSION").c_str(), c.mode);
        PATCH_VERSION_INFO info;
        EXPECT_EQ(ReadIsolated(&info, [&](PATCH_VERSION_INFO *r, UPDT_EXIT *e) { return UPDTGetPatchVersionInfo(dir.path().c_str(), r, e); }),
                  c.code)
            << c.name;
    }
}

// A directory in place of VERSION and a directory without VERSION are both refused with 7.
TEST(PatchVersionInfo, NotAFileIsRefused) {
    TempDir dir;
    std::filesystem::create_directories(dir / "VERSION");
    PATCH_VERSION_INFO info;
    EXPECT_EQ(ReadIsolated(&info, [&](PATCH_VERSION_INFO *r, UPDT_EXIT *e) { return UPDTGetPatchVersionInfo(dir.path().c_str(), r, e); }), 7);
    TempDir missing;
    EXPECT_EQ(ReadIsolated(&info, [&](PATCH_VERSION_INFO *r, UPDT_EXIT *e) { return UPDTGetPatchVersionInfo(missing.path().c_str(), r, e); }), 7);
}

TEST(PatchVersionInfo, FillsSizesAsSixtyFourBit) {
    TempDir dir;
    WriteFile(dir / "VERSION", kPatchVersion);
    PATCH_VERSION_INFO info;
    ASSERT_EQ(ReadIsolated(&info, [&](PATCH_VERSION_INFO *r, UPDT_EXIT *e) { return UPDTGetPatchVersionInfo(dir.path().c_str(), r, e); }), 0);
    EXPECT_EQ(std::string(info.unique), kUnique);
    EXPECT_STREQ(info.productVersion, "6.0");
    // 600 is major 6 times 100 plus minor 0.
    EXPECT_EQ(info.versionNumber, 600);
    EXPECT_EQ(info.buildNumber, 7321);
    EXPECT_EQ(info.extractSize, 300000);
    EXPECT_EQ(info.packageExtractSize, 614400);
    EXPECT_EQ(info.indexdbExtractSize, 12);
    EXPECT_EQ(info.hdpackImgExtractSize, 8589934592LL);
}

}  // namespace
