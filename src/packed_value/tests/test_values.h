#pragma once
// Small builders of document values for the packed-value tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value/value.h"

namespace quorva::packed_value::testing {

using value::QuorvaValue;

inline QuorvaValue I(int64_t i) { return QuorvaValue::int64(i); }
inline QuorvaValue F(double f) { return QuorvaValue::float64(f); }
inline QuorvaValue Bo(bool b) { return QuorvaValue::boolean(b); }
inline QuorvaValue S(std::string_view s) { return QuorvaValue::string(s); }
inline QuorvaValue By(std::vector<uint8_t> b) { return QuorvaValue::bytes(std::move(b)); }
inline QuorvaValue A(std::vector<QuorvaValue> e) { return QuorvaValue::array(std::move(e)); }
inline value::QuorvaObject Obj(std::vector<std::pair<std::string, QuorvaValue>> fields) {
  value::FieldMap m;
  for (auto& [n, v] : fields) m.emplace(value::FieldName::from_str(n), std::move(v));
  return value::QuorvaObject::try_from(std::move(m));
}
inline QuorvaValue O(std::vector<std::pair<std::string, QuorvaValue>> fields) {
  return Obj(std::move(fields));
}

}  // namespace quorva::packed_value::testing
