#pragma once
// The document both packed-value benchmarks use: 50 fields of mixed kinds, the shape of a typical
// user document (short and medium strings, numbers, a flag, small arrays and a nested object).
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "value/value.h"

namespace quorva::packed_value::bench {

inline value::QuorvaObject fifty_field_document() {
  using value::QuorvaValue;
  value::FieldMap fields;
  for (int i = 0; i < 50; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "field%02d", i);
    QuorvaValue v;
    switch (i % 6) {
      case 0:
        v = QuorvaValue::int64(int64_t{1000003} * i);
        break;
      case 1:
        v = QuorvaValue::string("value of field number " + std::to_string(i));
        break;
      case 2:
        v = QuorvaValue::float64(i * 0.1);
        break;
      case 3:
        v = QuorvaValue::boolean(i % 4 == 0);
        break;
      case 4:
        v = QuorvaValue::array({QuorvaValue::int64(i), QuorvaValue::string("tag"),
                                QuorvaValue::float64(1.5)});
        break;
      default: {
        value::FieldMap inner;
        inner.emplace(value::FieldName::from_str("city"), QuorvaValue::string("Lisbon"));
        inner.emplace(value::FieldName::from_str("zip"), QuorvaValue::int64(1100 + i));
        v = QuorvaValue::object(std::move(inner));
      }
    }
    fields.emplace(value::FieldName::from_str(name), std::move(v));
  }
  return value::QuorvaObject::try_from(std::move(fields));
}

}  // namespace quorva::packed_value::bench
