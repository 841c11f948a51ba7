#pragma once
// Stored values written as JSON text for the search index record tests: integer literals are
// Int64, literals with a fraction or exponent Float64, {"$hex": "…"} Bytes (hex digits) and
// {"$text": "…"} Bytes holding the text.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "common/search_index/stored_reader.h"
#include "errors/error_metadata.h"
#include "value/serde.h"
#include "value/value.h"
#include "value/value_serde.h"

namespace quorva::common::search_index::testing {

inline value::QuorvaValue from_tree(const json::Value& j) {
  switch (j.kind()) {
    case json::Kind::kNull:
      return value::QuorvaValue::null();
    case json::Kind::kBool:
      return value::QuorvaValue::boolean(j.as_bool());
    case json::Kind::kNumber: {
      const json::Number& n = j.as_number();
      if (n.kind() == json::NumberKind::kFloat) return value::QuorvaValue::float64(n.as_double());
      return value::QuorvaValue::int64(*n.as_i64());
    }
    case json::Kind::kString:
      return value::QuorvaValue::string(j.as_string());
    case json::Kind::kArray: {
      std::vector<value::QuorvaValue> items;
      for (const json::Value& e : j.as_array()) items.push_back(from_tree(e));
      return value::QuorvaValue::array(std::move(items));
    }
    case json::Kind::kObject: {
      const json::Object& o = j.as_object();
      if (o.size() == 1 && o[0].key == "$hex") {
        const std::string& hex = o[0].value.as_string();
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
          bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return value::QuorvaValue::bytes(std::move(bytes));
      }
      if (o.size() == 1 && o[0].key == "$text") {
        const std::string& t = o[0].value.as_string();
        return value::QuorvaValue::bytes(std::vector<uint8_t>(t.begin(), t.end()));
      }
      value::FieldMap fields;
      for (const json::Member& m : o)
        fields.insert_or_assign(value::FieldName::from_str(m.key), from_tree(m.value));
      return value::QuorvaValue::object(std::move(fields));
    }
  }
  return value::QuorvaValue::null();
}

inline value::QuorvaValue V(std::string_view text) { return from_tree(json::parse(text)); }

// The buffered copy of a stored value, as the enclosing record's reader makes it.
inline stored::Content C(const value::QuorvaValue& v) {
  value::ValueDeserializer d(v);
  return stored::buffer(d);
}
inline stored::Content C(std::string_view text) { return C(V(text)); }

// Writes with `write(serializer)` into a document value.
template <typename F>
value::QuorvaValue written(F&& write) {
  value::ValueSerializer s;
  write(static_cast<value::serde::Serializer&>(s));
  return s.take();
}

struct Failure {
  std::optional<std::string> message;  // the outermost layer, when something was thrown
  std::optional<std::string> tag;      // short_msg of the metadata, when any
};

inline Failure failure(const std::function<void()>& fn) {
  Failure f;
  try {
    fn();
  } catch (const errors::Error& e) {
    f.message = e.display();
    if (const auto* md = e.find<errors::ErrorMetadata>()) f.tag = md->short_msg.str();
  }
  return f;
}

inline std::optional<std::string> error_of(const std::function<void()>& fn) {
  return failure(fn).message;
}

}  // namespace quorva::common::search_index::testing
