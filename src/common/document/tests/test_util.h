#pragma once
// Builders and error capture shared by the document tests.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "errors/error_metadata.h"
#include "errors/testing.h"
#include "value/document_id.h"
#include "value/value.h"

namespace quorva::common::document::testing {

inline value::QuorvaValue I(int64_t i) { return value::QuorvaValue::int64(i); }
inline value::QuorvaValue F(double d) { return value::QuorvaValue::float64(d); }
inline value::QuorvaValue S(std::string_view s) { return value::QuorvaValue::string(s); }
inline value::QuorvaValue A(std::vector<value::QuorvaValue> e) {
  return value::QuorvaValue::array(std::move(e));
}
inline value::QuorvaObject O(std::vector<std::pair<std::string_view, value::QuorvaValue>> fields) {
  value::FieldMap m;
  for (auto& [k, v] : fields) m.insert_or_assign(value::FieldName::from_str(k), std::move(v));
  return value::QuorvaObject::try_from(std::move(m));
}

inline value::ResolvedDocumentId make_id(uint32_t table = 7, uint8_t fill = 0x11,
                                         uint8_t tablet_fill = 0xA0) {
  value::TabletId tablet;
  tablet.bytes.fill(tablet_fill);
  std::array<uint8_t, 16> internal{};
  internal.fill(fill);
  return value::ResolvedDocumentId{
      tablet,
      value::DeveloperDocumentId(value::TableNumber::try_from(table), value::InternalId(internal))};
}

using errors::testing::catch_error;
using errors::testing::Caught;

}  // namespace quorva::common::document::testing
