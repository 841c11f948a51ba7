#pragma once
// Value builders, error capture and the three record sources shared by the metadata tests.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "errors/error_metadata.h"
#include "errors/testing.h"
#include "packed_value/packed_value.h"
#include "value/record.h"
#include "value/value.h"
#include "value/value_serde.h"

namespace quorva::common::bootstrap_model::testing {

using value::QuorvaValue;

inline QuorvaValue I(int64_t i) { return QuorvaValue::int64(i); }
inline QuorvaValue F(double d) { return QuorvaValue::float64(d); }
inline QuorvaValue B(bool b) { return QuorvaValue::boolean(b); }
inline QuorvaValue S(std::string_view s) { return QuorvaValue::string(s); }
inline QuorvaValue N() { return QuorvaValue::null(); }
inline QuorvaValue Bytes(std::string_view s) {
  return QuorvaValue::bytes(std::vector<uint8_t>(s.begin(), s.end()));
}
inline QuorvaValue A(std::vector<QuorvaValue> e) { return QuorvaValue::array(std::move(e)); }
inline value::QuorvaObject Obj(std::vector<std::pair<std::string_view, QuorvaValue>> fields) {
  value::FieldMap m;
  for (auto& [k, v] : fields) m.insert_or_assign(value::FieldName::from_str(k), std::move(v));
  return value::QuorvaObject::try_from(std::move(m));
}
inline QuorvaValue O(std::vector<std::pair<std::string_view, QuorvaValue>> fields) {
  return QuorvaValue(Obj(std::move(fields)));
}

using errors::testing::catch_error;
using errors::testing::Caught;

// A nested record read as the enclosing reader does: from the buffered copy of its value.
template <typename T>
T read_buffered(const QuorvaValue& v) {
  value::ValueDeserializer d(v);
  value::serde::Content c = d.deserialize_content();
  value::serde::ContentDeserializer cd(c);
  return value::read<T>(cd);
}

// A record read directly from an object value and from its packed form; both must agree, on
// success and failure alike. Returns the error message ("" on success) and the record.
template <typename T, typename ReadValue, typename ReadPacked>
std::pair<std::string, std::optional<T>> read_both(const value::QuorvaObject& object,
                                                   ReadValue&& from_value,
                                                   ReadPacked&& from_packed) {
  std::optional<T> owned;
  Caught a = catch_error([&] { owned.emplace(from_value(QuorvaValue(object))); });
  std::optional<T> packed;
  Caught b = catch_error(
      [&] { packed.emplace(from_packed(packed_value::PackedValue::pack_object(object))); });
  EXPECT_EQ(a.thrown, b.thrown) << a.message << " / " << b.message;
  EXPECT_EQ(a.message, b.message);
  if (owned && packed) {
    EXPECT_TRUE(*owned == *packed);
  }
  return {a.message, std::move(owned)};
}

}  // namespace quorva::common::bootstrap_model::testing
