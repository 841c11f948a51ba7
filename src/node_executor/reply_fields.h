#pragma once
// Reading the executor's result objects, which arrive as parsed JSON trees: members looked up by
// declared name with the standard record rules (undeclared members ignored, a declared member
// given twice refused with "duplicate field `{}`", a missing required one with "missing field
// `{}`", a value of the wrong kind with "invalid type: {}, expected {}"). Failures are data errors
// of the JSON reader, without a position.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace quorva::node_executor::reply {

class Fields {
 public:
  // `value` must be an object, else "invalid type: {}, expected {expected}".
  Fields(const json::Value& value, std::string_view expected,
         std::initializer_list<std::string_view> names);

  // The member, or null when absent.
  const json::Value* get(std::string_view name) const;
  // The member, which must be present.
  const json::Value& require(std::string_view name) const;
  // The member unless it is absent or null.
  const json::Value* get_non_null(std::string_view name) const;

 private:
  std::vector<std::string_view> names_;
  std::vector<const json::Value*> values_;
};

// The tag of an internally tagged object: its "type" member, which must be one of `variants`
// (else "unknown variant `{}`, expected ..."; absent: "missing field `type`"). `value` must be an
// object, else "invalid type: {}, expected {expected}".
size_t tag(const json::Value& value, std::string_view expected,
           std::initializer_list<std::string_view> variants);

std::string as_string(const json::Value& v, std::string_view expected = "a string");
bool as_bool(const json::Value& v, std::string_view expected = "a boolean");
// A non-negative integer no larger than `max`; `expected` names the type ("u64", "u32").
uint64_t as_unsigned(const json::Value& v, uint64_t max, std::string_view expected);
double as_f64(const json::Value& v);

// A reported number of milliseconds as whole microseconds, truncated toward zero: negative or not
// a number gives 0, beyond the largest unsigned 64-bit value gives that value.
uint64_t millis_to_micros(double millis);

}  // namespace quorva::node_executor::reply
