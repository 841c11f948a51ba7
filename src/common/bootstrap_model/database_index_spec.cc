#include "common/bootstrap_model/database_index_spec.h"

#include <optional>

#include "base/json/record.h"
#include "common/bootstrap_model/record_reading.h"
#include "value/record.h"
#include "value/serde_error.h"

namespace quorva::common::bootstrap_model {

namespace {

class TextListVisitor final : public value::serde::Visitor {
 public:
  std::string expecting() const override { return "a sequence"; }
  void visit_seq(value::serde::SeqAccess& seq) override {
    while (value::serde::Deserializer* d = seq.next_element()) {
      out.push_back(read_detail::read_text(*d));
    }
  }
  std::vector<std::string> out;
};

}  // namespace

SerializedDatabaseIndexSpec SerializedDatabaseIndexSpec::from(const DatabaseIndexSpec& s) {
  SerializedDatabaseIndexSpec out;
  out.fields.reserve(s.fields.len());
  for (const value::FieldPath& path : s.fields) out.fields.push_back(path.to_string());
  return out;
}

DatabaseIndexSpec DatabaseIndexSpec::try_from(SerializedDatabaseIndexSpec s) {
  std::vector<value::FieldPath> paths;
  paths.reserve(s.fields.size());
  for (const std::string& text : s.fields) paths.push_back(value::FieldPath::from_str(text));
  return DatabaseIndexSpec{types::IndexedFields::try_from(std::move(paths))};
}

std::string DatabaseIndexSpec::debug_string() const {
  return "DatabaseIndexSpec { fields: " + fields.debug_string() + " }";
}

SerializedDatabaseIndexSpec read_database_index_spec_flattened(
    const value::serde::Content::Map& entries) {
  std::optional<std::vector<std::string>> fields;
  for (const auto& [key, val] : entries) {
    value::serde::ContentDeserializer kd(key);
    if (read_detail::read_key(kd) != "fields") continue;
    if (fields) value::de::fail_custom(json::duplicate_field("fields"));
    value::serde::ContentDeserializer vd(val);
    TextListVisitor v;
    vd.deserialize_seq(v);
    fields = std::move(v.out);
  }
  if (!fields) value::de::fail_custom(json::missing_field("fields"));
  return SerializedDatabaseIndexSpec{std::move(*fields)};
}

void write_database_index_spec_fields(const SerializedDatabaseIndexSpec& s,
                                      value::serde::SerializeMap& m) {
  m.serialize_field("fields", value::Item<std::vector<std::string>>(s.fields));
}

}  // namespace quorva::common::bootstrap_model
