// Reading and writing the list-valued information of a service.
#include "platform/core/error.h"
#include "platform/core/log.h"
#include "platform/servicecfg/servicecfg.h"
#include "platform/servicecfg/servicecfg_internal.h"

// Each info type has one row. Get reads it from the merged view, while Set writes it only to the
// row's cfgType file, so custom goes to the runtime file and the others go to the override file.
// The container "top" means the array is a member of the root.
const SERVICE_CFG_INFO_ROW gServiceCfgInfoTable[] = {
    {SERVICE_CFG_INFO_VOLUME, "volume", "required_resource", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_INFO_SHARE, "share", "required_resource", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_INFO_CUSTOM, "custom", "top", SERVICE_CFG_TYPE_RUNTIME},
    {SERVICE_CFG_INFO_UPSTART, "upstart", "init_job_map", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_INFO_SYSV, "sysv", "init_job_map", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_INFO_REQUIRED_SERVICE, "required_velmservice", "top", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_INFO_CONFLICT_SERVICE, "conflict_velmservice", "top", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_INFO_FIREWALL, "firewall_section_map", "top", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_INFO_REQUEST_SERVICE, "request_service", "top", SERVICE_CFG_TYPE_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

namespace {

namespace info_get {
constexpr const char kModule[] = "service_cfg_config_info_get.c";

// The caller's list must already be allocated, and new strings are appended to it without
// duplicates. A missing container or array leaves the list unchanged and still returns 0, but a
// container that is present and not an object is an error.
int Get(const char *szServ, int infoType, VLIBC_STR_LIST **list) {
    if (!szServ || !list || !*list || !servicecfg::FindInfoRow(infoType)) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueJson merged(VELMServiceCfgRootObjectGet(szServ));
    if (!merged) return -1;
    if (!json_object_is_type(merged.get(), json_type_object)) {
        VLIBC_ERR_SET(VLIBC_ERR_JSON_CONTENT);
        return -1;
    }
    for (const SERVICE_CFG_INFO_ROW *row = gServiceCfgInfoTable; row->key; ++row) {
        if (row->infoType != infoType) continue;
        json_object *container = servicecfg::FindContainer(merged.get(), row->container);
        if (!container) continue;
        if (!json_object_is_type(container, json_type_object)) {
            VLIBC_ERR_SET(VLIBC_ERR_JSON_CONTENT);
            return -1;
        }
        if (VELMServiceCfgListGetFromArray(container, row->key, list) < 0) return -1;
    }
    return 0;
}
}  // namespace info_get

namespace info_set {
constexpr const char kModule[] = "service_cfg_config_info_set.c";

// The container of row in root, replaced by a new empty object when missing or not an object.
json_object *WritableContainer(json_object *root, const char *name) {
    if (servicecfg::IsTop(name)) return root;
    json_object *container = servicecfg::FindContainer(root, name);
    if (container && json_object_is_type(container, json_type_object)) return container;
    // A member of the wrong type, such as "init_job_map": "x", is dropped so the new empty object
    // can take its name.
    json_object_object_del(root, name);
    UniqueJson fresh(json_object_new_object());
    if (!fresh) return nullptr;
    container = fresh.get();
    if (json_object_object_add(root, name, fresh.get()) != 0) return nullptr;
    (void)fresh.release();  // root owns it now
    return container;
}

// A new JSON array of new strings, in the list's order.
json_object *ArrayOf(const VLIBC_STR_LIST *list) {
    UniqueJson array(json_object_new_array());
    if (!array) return nullptr;
    for (int i = 0; i < list->count; ++i) {
        const char *item = VLIBCListGet(list, i);
        // Null entries of the list are skipped, so the array can be shorter than list->count.
        if (!item) continue;
        UniqueJson text(json_object_new_string(item));
        if (!text || json_object_array_add(array.get(), text.get()) != 0) return nullptr;
        (void)text.release();  // the array owns it now
    }
    return array.release();
}

// Rewrites one array in the single file of the row's cfgType. That file is read by itself, not
// merged, so values that come from the definition are not copied into it.
int Set(const char *szServ, int infoType, const VLIBC_STR_LIST *list) {
    const SERVICE_CFG_INFO_ROW *row = servicecfg::FindInfoRow(infoType);
    if (!szServ || !row) {
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // For an override or runtime file that does not exist yet, this is an empty object, so the
    // first Set creates the file.
    UniqueJson root(VELMServiceCfgRootObjectGetByType(szServ, row->cfgType));
    if (!root) {
        VLOG("Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        VLIBC_ERR_SET(VLIBC_ERR_JSON_CONTENT);
        return -1;
    }
    json_object *container = WritableContainer(root.get(), row->container);
    if (!container) {
        VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // The old array is always removed first, and with a NULL or empty list nothing replaces it. A
    // container created by WritableContainer still stays as an empty object, so the override can
    // be written with "init_job_map": {}.
    json_object_object_del(container, row->key);
    if (list && list->count > 0) {
        UniqueJson array(ArrayOf(list));
        if (!array || json_object_object_add(container, row->key, array.get()) != 0) {
            VLIBC_ERR_SET(VLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        (void)array.release();  // the container owns it now
    }
    // Only this one file is replaced; the merged view shows the change on its next read.
    return VELMServiceCfgRootObjectSet(szServ, root.get(), row->cfgType) < 0 ? -1 : 0;
}
}  // namespace info_set

}  // namespace

int VELMServiceCfgConfigInfoGet(const char *szServ, int infoType, VLIBC_STR_LIST **list) {
    return info_get::Get(szServ, infoType, list);
}

int VELMServiceCfgConfigInfoSet(const char *szServ, int infoType, const VLIBC_STR_LIST *list) {
    return info_set::Set(szServ, infoType, list);
}
