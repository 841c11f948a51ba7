#pragma once
// Component definitions read from script values: the object a definition module's `export()`
// returns at push time, read into the stored definition.
//
// The object is the stored definition in script clothing: the same keys, tags and variants as the
// document-value form, with these differences. Struct records look each key up with an ordinary
// property read (inherited properties and getters count) and never look at other properties;
// `undefined` means absent. Text may also be a String wrapper object. A pair may be any object
// whose properties "0" and "1" hold the name and the record (an array must have exactly two
// elements). `httpMounts` may be a Map object. A tagged record may be an object (its own
// enumerable properties), a Map object or an array. Fields of a tagged record are collected
// (numbers: 0..2^32-1 unsigned, -2^31..-1 signed, others floats) and decoded as documents are.
//
// Failures are `errors::Error`s of one text: either the reader's own kind message, prefixed with
// "script value error: " ("invalid type; expected: object, got: {}", "invalid type; expected:
// array, got: {}", "invalid type; expected: string, got: {}", "length mismatch, got: {},
// expected: {}", "unsupported type"), or a record-level message ("missing field `{}`", ...).
// Nesting is bounded (128 levels, cycles included), and a throwing getter, proxy trap or
// conversion becomes a reading error instead of escaping.
//
// Runs on the isolate's thread inside the caller's handle scope and context.
#include <v8.h>

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "common/bootstrap_model/components/definition/component_definition.h"

namespace quorva::common::components {

inline constexpr size_t kMaxScriptNesting = 128;

SerializedComponentDefinitionMetadata read_definition_from_script(v8::Local<v8::Context> context,
                                                                  v8::Local<v8::Value> value);

// The type word of a script value in kind messages ("Number", "array", "null", "Map", ...).
std::string script_type_word(v8::Local<v8::Value> value);

// What the definition evaluator does with the object `app.export()` returned: sets its `path` to
// the definition path's text, reads it, and converts it. A reading failure becomes BadRequest
// "InvalidDefinition" "Failed to deserialize {JSON text of the object, or <unknown>}: {reading
// error}"; a conversion failure BadRequest "InvalidDefinition" with the conversion's text.
ComponentDefinitionMetadata definition_from_export(v8::Local<v8::Context> context,
                                                   v8::Local<v8::Object> exported,
                                                   const ComponentDefinitionPath& path);

}  // namespace quorva::common::components
