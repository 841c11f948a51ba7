#pragma once
// Reading records from a parsed JSON tree with the engine's rules: keys in any order, unknown
// keys skipped, a missing required key named ("missing field `{}`"), enumeration spellings exact
// ("unknown variant `{}`, expected {}"), counts non-negative integers. Repeated keys are refused
// by the parser. Failures are JSON data errors (errors::Error holding a json::JsonError).
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/json/record.h"

namespace quorva::segment::json_fields {

// The text, parsed strictly (depth 128, repeated keys refused).
json::Value parse(std::string_view text);

const json::Object& object(const json::Value& v, std::string_view expected);
const json::Value& required(const json::Object& o, std::string_view key);
// Absent or null: none.
const json::Value* optional(const json::Object& o, std::string_view key);

uint64_t u64(const json::Value& v);
bool boolean(const json::Value& v);
double f64(const json::Value& v);
const std::string& string(const json::Value& v, std::string_view expected = "a string");

// The index of `name` in `variants`, else "unknown variant `{}`, expected ...".
size_t variant(std::string_view name, std::initializer_list<std::string_view> variants);

}  // namespace quorva::segment::json_fields
