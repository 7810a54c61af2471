// Helpers shared by the service configuration sources (not part of the library interface).
#pragma once

#include <cstring>

#include "platform/servicecfg/servicecfg.h"

namespace servicecfg {

/// The container name that stands for the root object.
inline bool IsTop(const char *container) { return strcmp(container, "top") == 0; }

/// The container of a row in root: root itself, the named member, or NULL when missing.
inline json_object *FindContainer(json_object *root, const char *container) {
    if (IsTop(container)) return root;
    json_object *found = nullptr;
    return json_object_object_get_ex(root, container, &found) ? found : nullptr;
}

/// The row of infoType in gServiceCfgInfoTable, or NULL.
inline const SERVICE_CFG_INFO_ROW *FindInfoRow(int infoType) {
    for (const SERVICE_CFG_INFO_ROW *row = gServiceCfgInfoTable; row->key; ++row) {
        if (row->infoType == infoType) return row;
    }
    return nullptr;
}

}  // namespace servicecfg
