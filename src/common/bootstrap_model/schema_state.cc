#include "common/bootstrap_model/schema_state.h"

#include <fmt/format.h>

#include <array>

#include "base/json/record.h"
#include "common/bootstrap_model/record_reading.h"
#include "value/record.h"
#include "value/serde_error.h"

namespace quorva::common::bootstrap_model {
namespace {

constexpr std::array<std::string_view, 5> kTags{"pending", "validated", "active", "failed",
                                                "overwritten"};
constexpr size_t kFailed = 3;
constexpr std::string_view kFailedWithTwo =
    "struct variant SerializedSchemaState::Failed with 2 elements";

SchemaState without_payload(size_t tag) {
  switch (tag) {
    case 0:
      return SchemaState::pending();
    case 1:
      return SchemaState::validated();
    case 2:
      return SchemaState::active();
    default:
      return SchemaState::overwritten();
  }
}

std::optional<std::string> read_table_name(value::serde::Deserializer& d) {
  return value::read<std::optional<std::string>>(d);
}

// The Failed fields out of the entries that came with the tag, in their order.
SchemaState failed_from_entries(const value::serde::Content::Map& entries) {
  std::optional<std::string> error;
  std::optional<std::optional<std::string>> table_name;
  for (const auto& [key, val] : entries) {
    value::serde::ContentDeserializer kd(key);
    std::string k = read_detail::read_key(kd);
    value::serde::ContentDeserializer vd(val);
    if (k == "error") {
      if (error) value::de::fail_custom(json::duplicate_field("error"));
      error = read_detail::read_text(vd);
    } else if (k == "table_name") {
      if (table_name) value::de::fail_custom(json::duplicate_field("table_name"));
      table_name = read_table_name(vd);
    }
  }
  if (!error) value::de::fail_custom(json::missing_field("error"));
  return SchemaState::failed(std::move(*error), table_name ? std::move(*table_name) : std::nullopt);
}

class StateVisitor final : public value::serde::Visitor {
 public:
  std::string expecting() const override { return "internally tagged enum SerializedSchemaState"; }

  void visit_map(value::serde::MapAccess& map) override {
    std::optional<size_t> tag;
    value::serde::Content::Map rest;
    while (value::serde::Deserializer* k = map.next_key()) {
      std::string key = read_detail::read_key(*k);
      if (key == "state") {
        if (tag) value::de::fail_custom(json::duplicate_field("state"));
        tag = read_detail::read_tag(map.next_value(), kTags);
      } else {
        // Buffered only until the tag says whether the variant has fields.
        rest.emplace_back(value::serde::Content(std::move(key)),
                          map.next_value().deserialize_content());
      }
    }
    if (!tag) value::de::fail_custom(json::missing_field("state"));
    out = *tag == kFailed ? failed_from_entries(rest) : without_payload(*tag);
  }

  void visit_seq(value::serde::SeqAccess& seq) override {
    value::serde::Deserializer* first = seq.next_element();
    if (first == nullptr) value::de::fail_custom(json::missing_field("state"));
    size_t tag = read_detail::read_tag(*first, kTags);
    if (tag != kFailed) {
      read_detail::expect_end(seq, 0);
      out = without_payload(tag);
      return;
    }
    value::serde::Deserializer* e = seq.next_element();
    if (e == nullptr) read_detail::fail_length(0, kFailedWithTwo);
    std::string error = read_detail::read_text(*e);
    value::serde::Deserializer* t = seq.next_element();
    if (t == nullptr) read_detail::fail_length(1, kFailedWithTwo);
    std::optional<std::string> table_name = read_table_name(*t);
    read_detail::expect_end(seq, 2);
    out = SchemaState::failed(std::move(error), std::move(table_name));
  }

  SchemaState out;
};

}  // namespace

std::string_view SchemaState::tag() const noexcept { return kTags[v.index()]; }

value::QuorvaValue SchemaState::to_value() const { return value::to_value(*this); }

SchemaState SchemaState::from_value(const value::QuorvaValue& v) {
  return value::from_value<SchemaState>(v);
}

void SchemaState::write_api_json(json::Writer& w) const {
  w.begin_object();
  w.key("state").string(tag());
  if (const auto* f = std::get_if<Failed>(&v)) {
    w.key("error").string(f->error);
    w.key("tableName");
    if (f->table_name) {
      w.string(*f->table_name);
    } else {
      w.null();
    }
  }
  w.end_object();
}

std::string SchemaState::api_json() const {
  std::string out;
  json::Writer w(out);
  write_api_json(w);
  return out;
}

std::string SchemaState::debug_string() const {
  static constexpr std::array<std::string_view, 5> kNames{"Pending", "Validated", "Active",
                                                          "Failed", "Overwritten"};
  if (const auto* f = std::get_if<Failed>(&v)) {
    std::string table = "None";
    if (f->table_name) table = "Some(" + json::to_string(json::Value(*f->table_name)) + ")";
    return fmt::format("Failed {{ error: {}, table_name: {} }}",
                       json::to_string(json::Value(f->error)), table);
  }
  return std::string(kNames[v.index()]);
}

}  // namespace quorva::common::bootstrap_model

namespace quorva::value {

void Serde<common::bootstrap_model::SchemaState>::serialize(
    const common::bootstrap_model::SchemaState& v, serde::Serializer& s) {
  using S = common::bootstrap_model::SchemaState;
  const auto* f = std::get_if<S::Failed>(&v.v);
  auto m = s.serialize_struct("SerializedSchemaState", f ? 3 : 1);
  m->serialize_field("state", serde::Str(v.tag()));
  if (f) {
    m->serialize_field("error", serde::Str(f->error));
    m->serialize_field("table_name", Item<std::optional<std::string>>(f->table_name));
  }
  m->end();
}

common::bootstrap_model::SchemaState Serde<common::bootstrap_model::SchemaState>::deserialize(
    serde::Deserializer& d) {
  common::bootstrap_model::StateVisitor v;
  d.deserialize_any(v);
  return std::move(v.out);
}

}  // namespace quorva::value
