// The service configuration reader, validation and merge. The input holds two
// JSON texts (the first up to a backslash). The first is validated as a
// definition file and checked against the schema table, written back through
// the atomic writer and read again; the second is merged into the first; the
// string arrays of the first are collected into a string list.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <json-c/json.h>

#include "fuzz_support.h"
#include "servicecfg.h"
#include "strlist.h"

namespace {

json_object *Member(json_object *obj, const char *key) {
    json_object *value = nullptr;
    return json_object_object_get_ex(obj, key, &value) ? value : nullptr;
}

// A definition passes when it is an object and every schema row holds: the row's container
// ("top" or a member) is an object when present, its key is present unless it may be absent,
// and a present key has the row's type, an array never empty.
bool SchemaHolds(json_object *root) {
    if (!json_object_is_type(root, json_type_object)) return false;
    for (const SERVICE_CFG_SCHEMA_ROW *row = gServiceCfgSchema; row->key; ++row) {
        json_object *container = strcmp(row->container, "top") == 0 ? root : Member(root, row->container);
        if (!container) {
            if (!row->mayBeAbsent) return false;
            continue;
        }
        if (!json_object_is_type(container, json_type_object)) return false;
        json_object *value = Member(container, row->key);
        if (!value) {
            if (!row->mayBeAbsent) return false;
            continue;
        }
        if (!json_object_is_type(value, row->type)) return false;
        if (row->type == json_type_array && json_object_array_length(value) == 0) return false;
    }
    return true;
}

std::string Text(json_object *obj) { return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PRETTY); }

void CheckValidation(const std::string &path, json_object *root) {
    int valid = VELMServiceCfgValidate(path.c_str());
    FUZZ_CHECK(valid == 0 || valid == -1);
    FUZZ_CHECK((valid == 0) == (root && SchemaHolds(root)));
    // The required parts of every valid definition.
    if (valid == 0) {
        FUZZ_CHECK(json_object_is_type(Member(root, "auto_start"), json_type_string));
        json_object *jobs = Member(root, "init_job_map");
        FUZZ_CHECK(json_object_is_type(jobs, json_type_object));
        FUZZ_CHECK(json_object_is_type(Member(jobs, "upstart"), json_type_array));
    }
}

// Written through the atomic writer and read again, the object and its validity stay.
void CheckWriteBack(const std::string &dir, json_object *root, int valid) {
    std::string path = dir + "/written.cfg";
    FUZZ_CHECK(VELMServiceCfgRootObjectSetByPath(path.c_str(), root) == 0);
    struct stat st;
    FUZZ_CHECK(stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0644);
    UniqueJson again(json_object_from_file(path.c_str()));
    FUZZ_CHECK(again && Text(again.get()) == Text(root));
    FUZZ_CHECK(VELMServiceCfgValidate(path.c_str()) == valid);
    FUZZ_CHECK(fuzz::Names(dir) == (std::vector<std::string>{"definition.cfg", "written.cfg"}));
}

// Merging src into dst: dst holds every member of src (the same object) and keeps its others.
// Takes one reference of each.
void CheckMerge(json_object *src, json_object *dst, bool dropSourceFirst) {
    if (!json_object_is_type(src, json_type_object) || !json_object_is_type(dst, json_type_object)) {
        std::string before = Text(dst);
        VELMServiceCfgObjectMerge(src, dst);
        FUZZ_CHECK(Text(dst) == before);
        json_object_put(src);
        json_object_put(dst);
        return;
    }
    std::map<std::string, json_object *> expected;
    json_object_object_foreach(dst, dstKey, dstValue) expected[dstKey] = dstValue;
    json_object_object_foreach(src, srcKey, srcValue) expected[srcKey] = srcValue;
    VELMServiceCfgObjectMerge(src, dst);
    std::map<std::string, json_object *> merged;
    json_object_object_foreach(dst, key, value) merged[key] = value;
    FUZZ_CHECK(merged == expected);
    // Either object may go first: the shared members live on in the other.
    json_object *first = dropSourceFirst ? src : dst;
    json_object *second = dropSourceFirst ? dst : src;
    json_object_put(first);
    (void)Text(second);
    json_object_put(second);
}

// Each member's string elements are appended to a list, skipping those it already holds.
void CheckListFromArrays(json_object *root, const std::vector<std::string> &start) {
    if (!json_object_is_type(root, json_type_object)) return;
    json_object_object_foreach(root, key, value) {
        UniqueStrList list(VLIBCListAlloc(0));
        FUZZ_CHECK(list);
        std::vector<std::string> model;
        for (const std::string &s : start) {
            FUZZ_CHECK(VLIBCListAppend(StrListAddress(list), s.c_str()) >= 0);
            model.push_back(s);
        }
        if (json_object_is_type(value, json_type_array)) {
            for (size_t i = 0; i < json_object_array_length(value); ++i) {
                json_object *item = json_object_array_get_idx(value, i);
                if (!json_object_is_type(item, json_type_string)) continue;
                std::string text = json_object_get_string(item);  // a C string, as the list keeps it
                if (std::find(model.begin(), model.end(), text) == model.end()) model.push_back(text);
            }
        }
        int count = VELMServiceCfgListGetFromArray(root, key, StrListAddress(list));
        FUZZ_CHECK(count == (json_object_is_type(value, json_type_array) ? static_cast<int>(model.size()) : 0));
        FUZZ_CHECK(list.get()->count == static_cast<int>(model.size()));
        for (size_t i = 0; i < model.size(); ++i) FUZZ_CHECK(VLIBCListGet(list.get(), static_cast<int>(i)) == model[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    bool dropSourceFirst = input.ConsumeBool();
    std::vector<std::string> start;
    if (input.ConsumeBool()) start = {"volume1", ""};
    std::string first = input.ConsumeRandomLengthString(4096);
    std::string second = input.ConsumeRemainingBytesAsString();

    const std::string &dir = fuzz::ScratchDir();
    fuzz::Empty(dir);
    std::string path = dir + "/definition.cfg";
    fuzz::WriteFile(path, first);
    UniqueJson root(json_object_from_file(path.c_str()));
    CheckValidation(path, root.get());
    if (!root) return 0;
    // json-c cannot read back a file holding a bare number (it could go on), so only containers.
    if (json_object_is_type(root.get(), json_type_object) || json_object_is_type(root.get(), json_type_array))
        CheckWriteBack(dir, root.get(), VELMServiceCfgValidate(path.c_str()));
    CheckListFromArrays(root.get(), start);

    json_object *src = json_tokener_parse(second.c_str());
    if (src) CheckMerge(src, root.release(), dropSourceFirst);
    return 0;
}
