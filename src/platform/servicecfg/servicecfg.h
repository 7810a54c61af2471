// The service configuration store: every service has a JSON definition
// ("/usr/velm/etc/velmservice.d/NAME.cfg"), an optional override and an
// optional runtime file. Reads merge the three; writes replace one file
// atomically. JSON objects returned to callers are released with
// json_object_put (or held in a UniqueJson).
#pragma once

#include <json-c/json.h>

#include "platform/core/unique.h"
#include "platform/strlist/strlist.h"

/// Configuration file types (index into the path table).
enum : int {
    SERVICE_CFG_TYPE_DEFINITION = 0,
    SERVICE_CFG_TYPE_OVERRIDE = 1,
    SERVICE_CFG_TYPE_RUNTIME = 2,
};

/// List-valued pieces of information; exactly one value names one row.
enum : int {
    SERVICE_CFG_INFO_VOLUME = 0x001,
    SERVICE_CFG_INFO_SHARE = 0x002,
    SERVICE_CFG_INFO_UPSTART = 0x004,
    SERVICE_CFG_INFO_SYSV = 0x008,
    SERVICE_CFG_INFO_REQUIRED_SERVICE = 0x010,
    SERVICE_CFG_INFO_CONFLICT_SERVICE = 0x020,
    SERVICE_CFG_INFO_FIREWALL = 0x040,
    SERVICE_CFG_INFO_CUSTOM = 0x080,
    SERVICE_CFG_INFO_REQUEST_SERVICE = 0x100,
};

/// The directories of the three configuration types.
#define SERVICE_CFG_DEFINITION_DIR "/usr/velm/etc/velmservice.d"
#define SERVICE_CFG_OVERRIDE_DIR "/usr/velm/etc/velmservice.override"
#define SERVICE_CFG_RUNTIME_DIR "/run/velmservice/service"
/// Where VELMServiceCfgEnum moves definition files that fail the schema.
#define SERVICE_CFG_ERROR_DIR SERVICE_CFG_DEFINITION_DIR "/error"

/// One schema row: key in container ("top" or a member of the root) of a JSON type.
struct SERVICE_CFG_SCHEMA_ROW {
    const char *key;
    const char *container;
    json_type type;
    bool mayBeAbsent;
};
/// The definition schema, checked in order; closed by a row whose key is NULL.
extern const SERVICE_CFG_SCHEMA_ROW gServiceCfgSchema[];

/// One information row: the array `key` in `container` ("top" or a member of the root), written to `cfgType`.
struct SERVICE_CFG_INFO_ROW {
    int infoType;
    const char *key;
    const char *container;
    int cfgType;
};
/// The readable and writable information; closed by a row whose key is NULL.
extern const SERVICE_CFG_INFO_ROW gServiceCfgInfoTable[];

/// Formats the path of one configuration file of szServ. 0, or -1 for bad
/// arguments, an unknown type or a name holding "/" or "..".
int VELMServiceCfgConfigPathGet(int cfgType, const char *szServ, char *szPath, int cbPath);
/// 0 when the definition file at path is a JSON object that passes the schema, else -1.
int VELMServiceCfgValidate(const char *szPath);
/// Appends the path of every valid definition file; moves invalid ones into "error". 0 or -1.
int VELMServiceCfgEnum(VLIBC_STR_LIST **list);
/// Appends the name of every valid service (quarantining invalid files). 0 or -1.
int VELMServiceEnum(VLIBC_STR_LIST **list);
/// One configuration file's object (missing or unparsable override/runtime: empty), or NULL.
json_object *VELMServiceCfgRootObjectGetByType(const char *szServ, int cfgType);
/// The merged view: definition, then override, then runtime members. New object or NULL.
json_object *VELMServiceCfgRootObjectGet(const char *szServ);
/// Copies src's top-level members into dst, replacing same-named ones (values shared).
void VELMServiceCfgObjectMerge(json_object *src, json_object *dst);
/// Copies the merged view's string member key: 1 copied, 0 absent, -1 error.
int VELMServiceCfgStringValueGet(const char *szServ, const char *key, char *buf, int size);
/// True only when the merged view's "is_package" is exactly "yes".
bool VELMServiceIsPackage(const char *szService);
/// Appends the string elements of obj's array member key not yet in the list: the count, or -1.
int VELMServiceCfgListGetFromArray(json_object *obj, const char *key, VLIBC_STR_LIST **list);
/// Appends the strings of one information array of the merged view not yet in the list. 0 or -1.
int VELMServiceCfgConfigInfoGet(const char *szServ, int infoType, VLIBC_STR_LIST **list);
/// Replaces one information array in its file with the list (empty or NULL: removes it). 0 or -1.
int VELMServiceCfgConfigInfoSet(const char *szServ, int infoType, const VLIBC_STR_LIST *list);
/// Writes obj as the configuration file of one type of szServ. 0 or -1.
int VELMServiceCfgRootObjectSet(const char *szServ, json_object *obj, int cfgType);
/// Atomically replaces the file at szPath with obj (pretty-printed, mode 0644). 0 or -1.
int VELMServiceCfgRootObjectSetByPath(const char *szPath, json_object *pObj);

struct JsonTraits {
    static json_object *Invalid() { return nullptr; }
    static void Close(json_object *obj) { json_object_put(obj); }
};
/// Holds one reference to a JSON object, dropped with json_object_put.
using UniqueJson = UniqueHandle<json_object *, JsonTraits>;
