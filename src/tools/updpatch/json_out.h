// The JSON output of the commands that scripts read (--json): one object,
// written with json-c.
#pragma once

#include <cstdio>
#include <string_view>

#include "platform/servicecfg/servicecfg.h"

namespace updpatch {

/// A JSON string of the bytes of `text` (json-c escapes what JSON needs escaped).
json_object *JsonText(std::string_view text);

/// Adds `value` (taken over) under `key` to the object.
void JsonAdd(const UniqueJson &object, const char *key, json_object *value);

/// Writes the object, indented, and a newline.
void JsonPrint(const UniqueJson &object, FILE *out);

}  // namespace updpatch
