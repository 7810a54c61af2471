// The schema check of service definition files.
#include <unistd.h>

#include <cerrno>

#include "platform/core/error.h"
#include "platform/core/log.h"
#include "platform/servicecfg/servicecfg.h"
#include "platform/servicecfg/servicecfg_internal.h"

namespace {
constexpr const char kModule[] = "service_cfg_validate.c";

// Checks one row; false (after its log line) when the definition breaks it.
bool RowHolds(json_object *root, const SERVICE_CFG_SCHEMA_ROW &row) {
    // A missing container is accepted only for rows that may be absent. One that exists but is not
    // an object always fails, so "required_resource": [] fails even though its rows are optional.
    json_object *container = servicecfg::FindContainer(root, row.container);
    if (!container) {
        if (row.mayBeAbsent) return true;
        VLOG("required object [%s] is not exist", row.container);
        return false;
    }
    if (!json_object_is_type(container, json_type_object)) {
        VLOG("[%s] is not a json type object", row.container);
        return false;
    }
    // Rows with a nested container look up the key inside it: the "sysv" row reads
    // root["init_job_map"]["sysv"].
    json_object *value = nullptr;
    if (!json_object_object_get_ex(container, row.key, &value)) {
        if (row.mayBeAbsent) return true;
        VLOG("required key [%s] not exist", row.key);
        return false;
    }
    if (!json_object_is_type(value, row.type)) {
        VLOG("[%s] json type is not correct", row.key);
        return false;
    }
    // Arrays that are present must be non-empty, so "upstart": [] fails although its type is
    // right.
    if (row.type == json_type_array && json_object_array_length(value) == 0) {
        VLOG("[%s] json array is empty", row.key);
        return false;
    }
    return true;
}
}  // namespace

// Only auto_start, init_job_map and init_job_map's upstart are required. Every other row checks
// the type of its key only when that key is present.
const SERVICE_CFG_SCHEMA_ROW gServiceCfgSchema[] = {
    {"service_name", "top", json_type_string, true},
    {"ip_sensitive", "top", json_type_string, true},
    {"mtu_sensitive", "top", json_type_string, true},
    {"link_sensitive", "top", json_type_string, true},
    {"hostname_sensitive", "top", json_type_string, true},
    {"user_controllable", "top", json_type_string, true},
    {"support_one_click_enable", "top", json_type_string, true},
    {"auto_start", "top", json_type_string, false},
    {"volume", "required_resource", json_type_array, true},
    {"share", "required_resource", json_type_array, true},
    {"custom", "required_resource", json_type_array, true},
    {"init_job_map", "top", json_type_object, false},
    {"upstart", "init_job_map", json_type_array, false},
    {"sysv", "init_job_map", json_type_array, true},
    {"required_velmservice", "top", json_type_array, true},
    {"conflict_velmservice", "top", json_type_array, true},
    {"firewall_section_map", "top", json_type_array, true},
    {"status_hook", "top", json_type_string, true},
    {"start_hook", "top", json_type_string, true},
    {"stop_hook", "top", json_type_string, true},
    {"restart_hook", "top", json_type_string, true},
    {"reload_hook", "top", json_type_string, true},
    {"display_name", "top", json_type_string, true},
    {"skip_bootup_check", "top", json_type_string, true},
    {"request_service", "top", json_type_array, true},
    {"set_start_on_bootup", "top", json_type_string, true},
    {"set_stop_on_bootup", "top", json_type_string, true},
    {nullptr, nullptr, json_type_null, false},
};

// The file must be readable: a missing file sets FILE_NOT_FOUND, and any other access failure sets
// PIPE_OR_PARSE. A root that is valid JSON but not an object fails at the first row, since its
// "top" container is the root itself.
int VELMServiceCfgValidate(const char *szPath) {
    if (!szPath) {
        VLOG("Bad Parameters.");
        VLIBC_ERR_SET(VLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (access(szPath, R_OK) != 0) {
        VLIBC_ERR_SET(errno == ENOENT ? VLIBC_ERR_FILE_NOT_FOUND : VLIBC_ERR_PIPE_OR_PARSE);
        return -1;
    }
    // Any parse failure is reported as JSON_CONTENT, unlike the access failures above.
    UniqueJson root(json_object_from_file(szPath));
    if (!root) {
        VLOG("[%s] is not a json format file.", szPath);
        VLIBC_ERR_SET(VLIBC_ERR_JSON_CONTENT);
        return -1;
    }
    // Rows are checked in table order and the first broken one ends the check, so a file with
    // several broken rows logs only the first.
    for (const SERVICE_CFG_SCHEMA_ROW *row = gServiceCfgSchema; row->key; ++row) {
        if (!RowHolds(root.get(), *row)) {
            VLOG("[%s] CheckFromat failed", szPath);
            VLIBC_ERR_SET(VLIBC_ERR_JSON_CONTENT);
            return -1;
        }
    }
    return 0;
}
