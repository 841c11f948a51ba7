#pragma once
// The JSON form of the stored component definition and of maps of environment bindings, as the
// staged push protocol carries them.
//
// Writing: compact JSON, members in declaration order, the tag member first in every tagged
// record; absent optional members are null, except `optional` of an environment variable
// validator, which is left out. Maps are objects with their keys in ascending byte order.
//
// Reading (the finish step of a push sends the start answer back): objects or arrays by position
// for struct records, objects or arrays for tagged records, in one pass over the text. The first
// failure is thrown as a `json::JsonError` (data or syntax) carrying its position and the path of
// the element where it was found; a failure found while decoding a variant from its collected
// members carries the tagged record's own path. At most 127 arrays and objects may be open at
// once, except inside a skipped member of a struct record.
#include <map>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/json/record.h"
#include "common/bootstrap_model/components/definition/serialized_records.h"

namespace quorva::common::components {

using EnvBindingJsonMap = std::map<std::string, SerializedEnvBinding>;

void write_json(json::Writer& w, const SerializedComponentDefinitionMetadata& d);
void write_json(json::Writer& w, const SerializedEnvBinding& b);
// The map of environment bindings of a checked component: an object, names ascending.
void write_env_bindings_json(json::Writer& w, const EnvBindingJsonMap& env);
std::string to_json_text(const SerializedComponentDefinitionMetadata& d);

// The module source that stands in for an already evaluated component definition imported by
// another definition: its `export()` returns the stored definition. The definition path and the
// default name are written as JSON string literals, so no text can end the literal early.
std::string definition_module_source(const SerializedComponentDefinitionMetadata& d,
                                     std::string_view definition_path,
                                     std::string_view default_name);

// Readers over a JSON reader positioned before the value; `step` is that value's path step.
SerializedComponentDefinitionMetadata read_definition_json(json::Reader& r,
                                                           const json::PathStep& step);
EnvBindingJsonMap read_env_bindings_json(json::Reader& r, const json::PathStep& step);

// One whole text (only whitespace may follow the value).
SerializedComponentDefinitionMetadata definition_from_json_text(std::string_view text);
EnvBindingJsonMap env_bindings_from_json_text(std::string_view text);

// A member name as it is written into an error path: names longer than 128 bytes are cut (at a
// character boundary) and marked with "...", so a huge name cannot swell the error text.
std::string path_name(std::string_view name);

}  // namespace quorva::common::components
