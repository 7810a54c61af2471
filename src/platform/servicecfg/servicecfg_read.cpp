// Reading the service configuration: one file's object, the merged view and
// the values taken from it.
#include <unistd.h>

#include <cstring>

#include <json-c/json_object_iterator.h>

#include "platform/core/error.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/keyvalue/keyvalue.h"
#include "platform/servicecfg/servicecfg.h"

namespace {

namespace get_by_type {
constexpr const char kModule[] = "service_cfg_root_object_get_by_type.c";

// The definition must be a regular file, parse as a JSON object and pass the schema. Override and
// runtime files that are missing or fail to parse become an empty object. Ones holding valid JSON
// that is not an object are deleted and give NULL.
json_object *Get(const char *szServ, int cfgType) {
    if (!szServ) {
        VLOG("Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    char path[4095] = {};
    if (VELMServiceCfgConfigPathGet(cfgType, szServ, path, sizeof path) < 0) {
        VLOG("Fail to get config for service [%s]", szServ);
        return nullptr;
    }
    bool regular = VLIBCFileIsRegular(path);
    if (!regular && cfgType == SERVICE_CFG_TYPE_DEFINITION) {
        VLOG("service config for service [%s] is not exist", szServ);
        return nullptr;
    }
    // A missing or unparsable override or runtime file reads as an empty object.
    UniqueJson root(regular ? json_object_from_file(path) : nullptr);
    if (!root) root.reset(json_object_new_object());
    if (!root) {
        VLOG("Failed to create json object for service [%s]", szServ);
        return nullptr;
    }
    bool isObject = json_object_is_type(root.get(), json_type_object);
    if (cfgType == SERVICE_CFG_TYPE_DEFINITION) {
        if (!isObject) {
            VLOG("Incorrect object format on service [%s]", szServ);
            return nullptr;
        }
        // The schema check parses the file a second time from path rather than reusing root.
        if (VELMServiceCfgValidate(path) < 0) {
            VLOG("Failed to validate service file [%s]", path);
            return nullptr;
        }
    } else if (!isObject) {
        VLOG("Incorrect object format on service [%s] type [%d] config, remove file [%s]", szServ, cfgType, path);
        // After the unlink, the next read finds the file missing and gets an empty object instead
        // of NULL.
        unlink(path);
        return nullptr;
    }
    return root.release();
}
}  // namespace get_by_type

namespace get_merged {
constexpr const char kModule[] = "service_cfg_root_object_get.c";

// Layers are merged override first, then runtime, so for a top-level member present in all three
// files the runtime value wins. A layer that yields NULL is skipped and the merge still succeeds.
json_object *Get(const char *szServ) {
    if (!szServ) {
        VLOG("Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    UniqueJson merged(VELMServiceCfgRootObjectGetByType(szServ, SERVICE_CFG_TYPE_DEFINITION));
    if (!merged) return nullptr;
    for (int type : {SERVICE_CFG_TYPE_OVERRIDE, SERVICE_CFG_TYPE_RUNTIME}) {
        UniqueJson layer(VELMServiceCfgRootObjectGetByType(szServ, type));
        // Merging is shallow: an override holding "init_job_map": {"upstart": ["a"]} replaces the
        // whole definition member, so its "sysv" array disappears from the merged view.
        if (layer) VELMServiceCfgObjectMerge(layer.get(), merged.get());
    }
    return merged.release();
}
}  // namespace get_merged

namespace string_value_get {
constexpr const char kModule[] = "service_cfg_string_value_get.c";

// An absent key gives 0 and leaves buf untouched, while a present member of another type (number,
// array, null) is an error. Any string member gives 1 once it has been copied with BoundedCopy,
// whatever its length.
int Get(const char *szServ, const char *key, char *buf, int size) {
    if (!szServ || !key || !buf || size < 1) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueJson merged(VELMServiceCfgRootObjectGet(szServ));
    if (!merged) return -1;
    json_object *value = nullptr;
    if (!json_object_object_get_ex(merged.get(), key, &value)) return 0;
    if (!json_object_is_type(value, json_type_string)) {
        VLIBC_ERR_SET(VLIBC_ERR_JSON_CONTENT);
        return -1;
    }
    BoundedCopy(buf, static_cast<size_t>(size), json_object_get_string(value));
    return 1;
}
}  // namespace string_value_get

namespace is_package {
constexpr const char kModule[] = "service_is_package.c";

bool Check(const char *szService) {
    if (!szService) {
        VLOG("Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return false;
    }
    char value[32] = {};
    // A missing member, a read error and any other string such as "Yes" all give false.
    return VELMServiceCfgStringValueGet(szService, "is_package", value, sizeof value) == 1 && strcmp(value, "yes") == 0;
}
}  // namespace is_package

namespace list_get_from_array {
constexpr const char kModule[] = "service_cfg_list_get_from_array.c";

// Appends each string element of obj[key] that the list does not already hold and skips other
// element types. For example, ["a","b","a"] on a list holding only "b" appends just "a" and
// returns 2. A missing or non-array member returns 0 even when the list is not empty.
int Get(json_object *obj, const char *key, VLIBC_STR_LIST **list) {
    if (!obj || !key || !list || !*list) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    json_object *array = nullptr;
    if (!json_object_object_get_ex(obj, key, &array) || !json_object_is_type(array, json_type_array)) return 0;
    size_t length = json_object_array_length(array);
    for (size_t i = 0; i < length; ++i) {
        json_object *item = json_object_array_get_idx(array, i);
        if (!json_object_is_type(item, json_type_string)) continue;
        const char *text = json_object_get_string(item);
        if (VLIBCListFind(*list, text) < 0 && VLIBCListAppend(list, text) < 0) return -1;
    }
    return (*list)->count;
}
}  // namespace list_get_from_array

}  // namespace

json_object *VELMServiceCfgRootObjectGetByType(const char *szServ, int cfgType) { return get_by_type::Get(szServ, cfgType); }

json_object *VELMServiceCfgRootObjectGet(const char *szServ) { return get_merged::Get(szServ); }

// Members of src are visited in src's order. Each same-named member of dst is replaced wholesale,
// and members found only in dst are kept. NULL or non-object arguments leave dst unchanged.
void VELMServiceCfgObjectMerge(json_object *src, json_object *dst) {
    if (!src || !dst || !json_object_is_type(src, json_type_object) || !json_object_is_type(dst, json_type_object)) return;
    json_object_iterator it = json_object_iter_begin(src);
    json_object_iterator end = json_object_iter_end(src);
    for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
        const char *name = json_object_iter_peek_name(&it);
        json_object *value = json_object_iter_peek_value(&it);
        json_object_object_del(dst, name);
        // The destination shares the value: it takes one more reference, which
        // goes back when the destination does not keep it.
        if (json_object_object_add(dst, name, json_object_get(value)) != 0) json_object_put(value);
    }
}

int VELMServiceCfgStringValueGet(const char *szServ, const char *key, char *buf, int size) {
    return string_value_get::Get(szServ, key, buf, size);
}

bool VELMServiceIsPackage(const char *szService) { return is_package::Check(szService); }

int VELMServiceCfgListGetFromArray(json_object *obj, const char *key, VLIBC_STR_LIST **list) {
    return list_get_from_array::Get(obj, key, list);
}
