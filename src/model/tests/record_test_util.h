#pragma once
// Helpers of the record tests: document values written as JSON (integers as Int64, "$bytes"
// objects as Bytes), and a record read from all three places it is stored in: a document value,
// the packed form of that value read in place, and JSON text.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "errors/testing.h"
#include "packed_value/packed_value.h"
#include "value/json_text_serde.h"
#include "value/record.h"
#include "value/value.h"
#include "value/value_json.h"

namespace quorva::model::testing {

inline value::QuorvaValue val(std::string_view json_text) {
  return value::from_clean_lossless(json::parse(json_text));
}

template <typename T>
T from_packed(const value::QuorvaValue& v) {
  const value::QuorvaObject* o = v.as_object();
  if (o == nullptr) throw errors::Error("the packed form holds objects only");
  return packed_value::PackedValue::pack_object(*o).parse(
      [](value::serde::Deserializer& d) { return value::read<T>(d); });
}

// The message `f` fails with ("" when it does not fail).
inline std::string failure(const std::function<void()>& f) {
  auto c = errors::testing::catch_error(f);
  return c.thrown ? c.message : "";
}

// The failure of reading `json` as a document value, as its packed form (objects only: other
// kinds cannot be packed, so the value reader's text is expected there too) and as JSON text.
struct ThreeFailures {
  std::string value;
  std::string packed;
  std::string json;
};
// JSON text with a repeated key has no document value: both value texts are then "(no value)".
template <typename T>
ThreeFailures read_failures(std::string_view json) {
  ThreeFailures out;
  out.json = failure([&] { (void)value::from_json_text<T>(json); });
  value::QuorvaValue v;
  try {
    v = val(json);
  } catch (const errors::Error&) {
    out.value = out.packed = "(no value)";
    return out;
  }
  out.value = failure([&] { (void)value::from_value<T>(v); });
  out.packed = v.as_object() != nullptr ? failure([&] { (void)from_packed<T>(v); }) : out.value;
  return out;
}

}  // namespace quorva::model::testing
