// Service configuration pieces that need no fixed paths: merging objects,
// reading string arrays into lists and the atomic replace of a file.
#include "platform/servicecfg/servicecfg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/core/error.h"
#include "support/test_support.h"

namespace {

// Printing without whitespace lets the expectations compare exact member order as well as content.
std::string Plain(json_object *obj) { return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN); }

TEST(ServiceCfgObjectMerge, LaterMembersReplaceWholeAndValuesAreShared) {
    UniqueJson dst(json_tokener_parse(R"({"a":1,"obj":{"x":1,"y":2},"keep":"k"})"));
    UniqueJson src(json_tokener_parse(R"({"obj":{"z":3},"new":[1],"a":"s"})"));
    ASSERT_TRUE(dst && src);
    json_object *shared = json_object_object_get(src.get(), "new");
    // Every member of src goes into dst; a key both have, like "obj", is replaced whole rather
    // than merged, so x and y vanish. Replaced keys lose their old place: the result lists the
    // untouched "keep" first and then src's members in src's order.
    VELMServiceCfgObjectMerge(src.get(), dst.get());
    EXPECT_EQ(Plain(dst.get()), R"({"keep":"k","obj":{"z":3},"new":[1],"a":"s"})");
    // The very same json_object is stored in dst, not a deep copy of it.
    EXPECT_EQ(json_object_object_get(dst.get(), "new"), shared);
    // The merged object keeps its own references once the source is gone.
    src.reset();
    // Changing the array through the pointer taken from src shows up in dst, so the two still
    // share one value.
    json_object_array_add(shared, json_object_new_int(2));
    EXPECT_EQ(Plain(dst.get()), R"({"keep":"k","obj":{"z":3},"new":[1,2],"a":"s"})");

    // Absent or non-object arguments change nothing.
    UniqueJson array(json_tokener_parse("[1]"));
    VELMServiceCfgObjectMerge(array.get(), dst.get());
    VELMServiceCfgObjectMerge(dst.get(), array.get());
    VELMServiceCfgObjectMerge(nullptr, dst.get());
    VELMServiceCfgObjectMerge(dst.get(), nullptr);
    EXPECT_EQ(Plain(dst.get()), R"({"keep":"k","obj":{"z":3},"new":[1,2],"a":"s"})");
    EXPECT_EQ(Plain(array.get()), "[1]");
}

TEST(ServiceCfgListGetFromArray, AppendsNewStringsOnly) {
    // The array mixes a duplicate "x", non-string elements (a number, null, an object) and an
    // empty string, to show which of them reach the list.
    UniqueJson obj(json_tokener_parse(R"({"list":["x","y","x",3,null,{"k":"v"},"","z"],"text":"x","empty":[]})"));
    ASSERT_TRUE(obj);
    struct Case {
        const char *key;
        const char *preset;
        int result;
        const char *items;
    } cases[] = {
        {"list", nullptr, 4, "x|y||z|"},
        {"list", "z", 4, "z|x|y||"},
        {"text", "q", 0, "q|"},
        {"missing", "q", 0, "q|"},
        {"empty", nullptr, 0, ""},
    };
    for (const Case &c : cases) {
        // A request of 16 still yields at least the minimum block, and the list is passed by
        // address below because an append may move it to a larger block.
        VLIBC_STR_LIST *list = VLIBCListAlloc(16);
        ASSERT_TRUE(list);
        // With "z" preset, the later "z" of the array counts as a duplicate and is not appended
        // again, yet the call still returns 4 while appending only three strings.
        if (c.preset) VLIBCListAppend(&list, c.preset);
        // Only string elements are appended, and "" is appended as an item of its own; a non-array
        // value or a missing key appends nothing and returns 0.
        EXPECT_EQ(VELMServiceCfgListGetFromArray(obj.get(), c.key, &list), c.result) << c.key;
        std::string items;
        for (int i = 0; i < list->count; ++i) items += std::string(VLIBCListGet(list, i)) + "|";
        EXPECT_EQ(items, c.items) << c.key;
        VLIBCListFree(list);
    }
    VLIBC_STR_LIST *none = nullptr;
    // A null list pointer is refused with -1 and the bad-parameters code rather than a list being
    // allocated for the caller.
    EXPECT_EQ(VELMServiceCfgListGetFromArray(obj.get(), "list", &none), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETERS);
    EXPECT_EQ(VELMServiceCfgListGetFromArray(nullptr, "list", &none), -1);
}

// Each test gets its own fresh temporary directory, and SetUp stops the test if none could be
// made.
class ServiceCfgSetByPath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        dir_ = temp_.path();
    }
    TempDir temp_;
    std::string dir_;
};

TEST_F(ServiceCfgSetByPath, ReplacesTheFileAtomicallyWithMode0644) {
    const std::string path = dir_ + "/a/b/svc.cfg";
    UniqueJson obj(json_tokener_parse(R"({"custom":["x"]})"));
    // With umask 0077 an ordinary create would drop all group and other bits, so seeing 0644 on
    // the file and 0755 on the created directories shows those modes are set explicitly; the old
    // mask is restored at once so later tests run unaffected.
    mode_t old = umask(0077);
    int result = VELMServiceCfgRootObjectSetByPath(path.c_str(), obj.get());
    umask(old);
    ASSERT_EQ(result, 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    UniqueJson back(json_object_from_file(path.c_str()));
    ASSERT_TRUE(back);
    EXPECT_EQ(Plain(back.get()), R"({"custom":["x"]})");
    // Pretty-printed, and nothing but the target left in the directory.
    std::ifstream in(path);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(raw, json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PRETTY));
    // Exactly one entry in the directory means no temporary file is left beside the target after a
    // successful replace.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/a/b"), {}), 1);
}

TEST_F(ServiceCfgSetByPath, FailedReplaceKeepsNoTemporaryFile) {
    // A directory at the target: the rename fails and the temporary file goes.
    const std::string path = dir_ + "/svc.cfg";
    // The inner entry keeps the directory non-empty, so neither rmdir nor rename can clear it out
    // of the way of the new file.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((path + "/inner").c_str(), 0755), 0);
    UniqueJson obj(json_tokener_parse(R"({"k":"v"})"));
    EXPECT_EQ(VELMServiceCfgRootObjectSetByPath(path.c_str(), obj.get()), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_RENAME_FAILED);
    // Only the blocking directory remains in dir_, so the temporary written before the failed
    // rename has been removed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

}  // namespace
