/*
 * Thin wrappers over json-c for the --json output: JsonAdd hands each value to the object, and
 * JsonPrint writes it indented, with slashes left unescaped.
 */
#include "json_out.h"

namespace updpatch {

// The length is cast to int for json-c.
json_object *JsonText(std::string_view text) { return json_object_new_string_len(text.data(), static_cast<int>(text.size())); }

void JsonAdd(const UniqueJson &object, const char *key, json_object *value) {
    json_object_object_add(object.get(), key, value);
}

void JsonPrint(const UniqueJson &object, FILE *out) {
    std::fprintf(out, "%s\n",
                 json_object_to_json_string_ext(object.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
}

}  // namespace updpatch
