// The service configuration reader, validation and merge. The input holds three
// JSON texts (each but the last up to a backslash): a service's definition, its
// override and its runtime file. The definition is validated and checked against
// the schema table, written back through the atomic writer and read again; the
// override is merged into it; its string arrays are collected into a string list.
// Then the three, each present or not, are read through the store's own paths
// (in a private mount namespace) and the merged view, its values and an
// information write are checked against what the layers say.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <json-c/json.h>

#include "platform/fs/fs.h"
#include "fuzz_support.h"
#include "platform/servicecfg/servicecfg.h"
#include "platform/strlist/strlist.h"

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

// ---- the store's own paths ----

constexpr const char kService[] = "svc";
const std::string kLayerPaths[3] = {SERVICE_CFG_DEFINITION_DIR "/svc.cfg", SERVICE_CFG_OVERRIDE_DIR "/svc.cfg",
                                    SERVICE_CFG_RUNTIME_DIR "/svc.cfg"};

// The store's directories exist only in this process's own mount namespace: /run is a new
// tmpfs, /usr an overlay whose changes live in it.
void EnterPrivateStore() {
    static bool entered = [] {
        FUZZ_CHECK(unshare(CLONE_NEWNS) == 0);
        FUZZ_CHECK(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
        FUZZ_CHECK(mount("fuzz", "/run", "tmpfs", 0, "size=64m") == 0);
        FUZZ_CHECK(mkdir("/run/usr-upper", 0755) == 0 && mkdir("/run/usr-work", 0755) == 0);
        FUZZ_CHECK(mount("fuzz", "/usr", "overlay", 0, "lowerdir=/usr,upperdir=/run/usr-upper,workdir=/run/usr-work") == 0);
        for (const char *dir : {SERVICE_CFG_DEFINITION_DIR, SERVICE_CFG_OVERRIDE_DIR, SERVICE_CFG_RUNTIME_DIR})
            FUZZ_CHECK(VELMFSMkdirP(dir, nullptr, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0755) == 0);
        return true;
    }();
    (void)entered;
}

// One member as the checks compare it: its JSON text, and its characters when a string.
struct Entry {
    std::string json;
    bool isString;
    std::string text;
    bool operator==(const Entry &) const = default;
};
using Members = std::map<std::string, Entry>;

Members MembersOf(json_object *obj) {
    Members members;
    json_object_object_foreach(obj, key, value) {
        bool isString = json_object_is_type(value, json_type_string);
        members[key] = {json_object_to_json_string(value), isString, isString ? json_object_get_string(value) : ""};
    }
    return members;
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// What the reader makes of the layers: the definition must be an object passing the schema;
// an override or runtime file that is missing or not JSON adds nothing, one that is JSON but
// not an object adds nothing and is removed; later layers replace members of earlier ones.
std::optional<Members> ModelMergedView(bool *removes) {
    UniqueJson definition(Exists(kLayerPaths[0]) ? json_object_from_file(kLayerPaths[0].c_str()) : nullptr);
    if (!definition || !SchemaHolds(definition.get())) return std::nullopt;
    Members merged = MembersOf(definition.get());
    for (int layer = 1; layer <= 2; ++layer) {
        removes[layer] = false;
        if (!Exists(kLayerPaths[layer])) continue;
        UniqueJson obj(json_object_from_file(kLayerPaths[layer].c_str()));
        if (!obj) continue;
        if (!json_object_is_type(obj.get(), json_type_object)) {
            removes[layer] = true;
            continue;
        }
        for (auto &[key, entry] : MembersOf(obj.get())) merged[key] = entry;
    }
    return merged;
}

void CheckStoreReader(const std::string (&texts)[3], unsigned present) {
    EnterPrivateStore();
    for (int layer = 0; layer < 3; ++layer) {
        unlink(kLayerPaths[layer].c_str());
        if (present & (1u << layer)) fuzz::WriteFile(kLayerPaths[layer], texts[layer]);
    }
    bool removes[3] = {false, false, false};
    std::optional<Members> expected = ModelMergedView(removes);

    UniqueJson merged(VELMServiceCfgRootObjectGet(kService));
    FUZZ_CHECK(bool(merged) == bool(expected));
    if (merged) {
        FUZZ_CHECK(MembersOf(merged.get()) == *expected);
        for (int layer = 1; layer <= 2; ++layer) FUZZ_CHECK(!removes[layer] || !Exists(kLayerPaths[layer]));
    }

    // Values of the merged view: strings cut to the buffer, anything else an error.
    std::vector<std::string> keys = {"is_package", "no such key"};
    if (expected)
        for (const auto &[key, entry] : *expected) keys.push_back(key);
    for (const std::string &key : keys) {
        char buf[16];
        int rc = VELMServiceCfgStringValueGet(kService, key.c_str(), buf, sizeof buf);
        auto found = expected ? expected->find(key) : Members::iterator();
        if (!expected) {
            FUZZ_CHECK(rc == -1);
        } else if (found == expected->end()) {
            FUZZ_CHECK(rc == 0);
        } else if (!found->second.isString) {
            FUZZ_CHECK(rc == -1);
        } else {
            FUZZ_CHECK(rc == 1 && buf == found->second.text.substr(0, sizeof buf - 1));
        }
    }
    bool package = expected && expected->count("is_package") && (*expected)["is_package"].isString &&
                   (*expected)["is_package"].text == "yes";
    FUZZ_CHECK(VELMServiceIsPackage(kService) == package);

    // An information array of the merged view, as the list of its strings.
    UniqueStrList list(VLIBCListAlloc(0));
    FUZZ_CHECK(list);
    int rc = VELMServiceCfgConfigInfoGet(kService, SERVICE_CFG_INFO_UPSTART, StrListAddress(list));
    if (!merged) {
        FUZZ_CHECK(rc == -1);
    } else {
        json_object *jobs = Member(merged.get(), "init_job_map");  // an object, or the definition failed
        std::vector<std::string> strings;
        json_object *upstart = Member(jobs, "upstart");
        for (size_t i = 0; json_object_is_type(upstart, json_type_array) && i < json_object_array_length(upstart); ++i) {
            json_object *item = json_object_array_get_idx(upstart, i);
            if (json_object_is_type(item, json_type_string) &&
                std::find(strings.begin(), strings.end(), json_object_get_string(item)) == strings.end())
                strings.push_back(json_object_get_string(item));
        }
        if (json_object_is_type(jobs, json_type_object)) {
            FUZZ_CHECK(rc == 0 && list.get()->count == static_cast<int>(strings.size()));
            for (size_t i = 0; i < strings.size(); ++i) FUZZ_CHECK(VLIBCListGet(list.get(), static_cast<int>(i)) == strings[i]);
        } else {
            FUZZ_CHECK(rc == -1);
        }
    }

    // Writing an information array into the override keeps the file's other members.
    UniqueJson before(VELMServiceCfgRootObjectGetByType(kService, SERVICE_CFG_TYPE_OVERRIDE));
    if (!before) {
        // An override that is JSON but not an object goes at its first read, then reads as empty.
        FUZZ_CHECK(!Exists(kLayerPaths[1]));
        before.reset(VELMServiceCfgRootObjectGetByType(kService, SERVICE_CFG_TYPE_OVERRIDE));
    }
    FUZZ_CHECK(before);
    Members kept = MembersOf(before.get());
    json_object *resources = Member(before.get(), "required_resource");
    Members keptResources = json_object_is_type(resources, json_type_object) ? MembersOf(resources) : Members{};
    keptResources.erase("share");
    UniqueStrList shares(VLIBCListAlloc(0));
    FUZZ_CHECK(VLIBCListAppend(StrListAddress(shares), "share1") == 0);
    FUZZ_CHECK(VLIBCListAppend(StrListAddress(shares), "") == 1);
    FUZZ_CHECK(VELMServiceCfgConfigInfoSet(kService, SERVICE_CFG_INFO_SHARE, shares.get()) == 0);
    UniqueJson after(json_object_from_file(kLayerPaths[1].c_str()));
    FUZZ_CHECK(after && json_object_is_type(after.get(), json_type_object));
    Members now = MembersOf(after.get());
    kept.erase("required_resource");
    now.erase("required_resource");
    FUZZ_CHECK(now == kept);
    json_object *written = Member(after.get(), "required_resource");
    FUZZ_CHECK(json_object_is_type(written, json_type_object));
    Members writtenResources = MembersOf(written);
    FUZZ_CHECK(writtenResources.count("share") && writtenResources["share"].json == "[ \"share1\", \"\" ]");
    writtenResources.erase("share");
    FUZZ_CHECK(writtenResources == keptResources);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    bool dropSourceFirst = input.ConsumeBool();
    std::vector<std::string> start;
    if (input.ConsumeBool()) start = {"volume1", ""};
    unsigned present = input.ConsumeIntegralInRange<unsigned>(0, 7);
    std::string texts[3];
    texts[0] = input.ConsumeRandomLengthString(4096);
    texts[1] = input.ConsumeRandomLengthString(4096);
    texts[2] = input.ConsumeRemainingBytesAsString();

    CheckStoreReader(texts, present);

    const std::string &dir = fuzz::ScratchDir();
    fuzz::Empty(dir);
    std::string path = dir + "/definition.cfg";
    fuzz::WriteFile(path, texts[0]);
    UniqueJson root(json_object_from_file(path.c_str()));
    CheckValidation(path, root.get());
    if (!root) return 0;
    // json-c cannot read back a file holding a bare number (it could go on), so only containers.
    if (json_object_is_type(root.get(), json_type_object) || json_object_is_type(root.get(), json_type_array))
        CheckWriteBack(dir, root.get(), VELMServiceCfgValidate(path.c_str()));
    CheckListFromArrays(root.get(), start);

    json_object *src = json_tokener_parse(texts[1].c_str());
    if (src) CheckMerge(src, root.release(), dropSourceFirst);
    return 0;
}
