#include "common/bootstrap_model/table_metadata.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/error/error.h"
#include "base/json/record.h"
#include "common/bootstrap_model/record_reading.h"
#include "common/bootstrap_model/record_sources.h"
#include "common/component_refs/component_id_text.h"
#include "value/id_v6.h"
#include "value/serde_error.h"

namespace quorva::common::bootstrap_model {

namespace {

constexpr std::array<std::string_view, 1> kNamespaceVariants{"byComponent"};
constexpr std::string_view kNamespaceEnum = "internally tagged enum SerializedTableNamespace";
constexpr std::string_view kByComponentVariant =
    "struct variant SerializedTableNamespace::ByComponent with 1 element";

std::string_view stored_state(TableState state) {
  switch (state) {
    case TableState::Active:
      return "active";
    case TableState::Hidden:
      return "hidden";
    case TableState::Deleting:
      return "deleting";
  }
  return "active";
}

// The variant's one field read out of the buffered copy of what followed the tag.
std::string read_namespace_id(const value::serde::Content::Map& entries) {
  std::optional<std::string> id;
  for (const auto& [key, val] : entries) {
    value::serde::ContentDeserializer kd(key);
    if (read_detail::read_key(kd) != "id") continue;
    if (id) value::de::fail_custom(json::duplicate_field("id"));
    value::serde::ContentDeserializer vd(val);
    id = read_detail::read_text(vd);
  }
  if (!id) value::de::fail_custom(json::missing_field("id"));
  return std::move(*id);
}

class NamespaceVisitor final : public value::serde::Visitor {
 public:
  std::string expecting() const override { return std::string(kNamespaceEnum); }

  void visit_map(value::serde::MapAccess& map) override {
    bool tagged = false;
    value::serde::Content::Map rest;
    while (value::serde::Deserializer* k = map.next_key()) {
      std::string key = read_detail::read_key(*k);
      if (key == "kind") {
        if (tagged) value::de::fail_custom(json::duplicate_field("kind"));
        read_detail::read_tag(map.next_value(), kNamespaceVariants);
        tagged = true;
      } else {
        rest.emplace_back(value::serde::Content(std::move(key)),
                          map.next_value().deserialize_content());
      }
    }
    if (!tagged) value::de::fail_custom(json::missing_field("kind"));
    out.id = read_namespace_id(rest);
  }

  void visit_seq(value::serde::SeqAccess& seq) override {
    value::serde::Deserializer* first = seq.next_element();
    if (first == nullptr) value::de::fail_custom(json::missing_field("kind"));
    read_detail::read_tag(*first, kNamespaceVariants);
    value::serde::Deserializer* id = seq.next_element();
    if (id == nullptr) read_detail::fail_length(0, kByComponentVariant);
    // The variant's fields come from the buffered copy, as they do for the object form.
    value::serde::Content buffered = id->deserialize_content();
    value::serde::ContentDeserializer cd(buffered);
    out.id = read_detail::read_text(cd);
    read_detail::expect_end(seq, 1);
  }

  SerializedTableNamespace out;
};

}  // namespace

std::string_view debug_name(TableState state) {
  switch (state) {
    case TableState::Active:
      return "Active";
    case TableState::Hidden:
      return "Hidden";
    case TableState::Deleting:
      return "Deleting";
  }
  return "Active";
}

TableMetadata TableMetadata::from_serialized(SerializedTableMetadata s) {
  value::TableName name = value::TableName::from_str(s.name);
  if (s.number < 0 || s.number > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    throw errors::Error("out of range integral type conversion attempted");
  }
  value::TableNumber number = value::TableNumber::try_from(static_cast<uint32_t>(s.number));
  TableState state;
  if (s.state == "active") {
    state = TableState::Active;
  } else if (s.state == "hidden") {
    state = TableState::Hidden;
  } else if (s.state == "deleting") {
    state = TableState::Deleting;
  } else {
    throw errors::Error(fmt::format("invalid table state {}", s.state));
  }
  value::TableNamespace ns = value::TableNamespace::global();
  if (s.table_namespace) {
    value::DeveloperDocumentId id = value::DeveloperDocumentId::from_str(s.table_namespace->id);
    ns = value::TableNamespace::by_component(components::component_id_from_developer_id(id));
  }
  return TableMetadata{std::move(name), number, state, ns};
}

SerializedTableMetadata TableMetadata::to_serialized() const {
  SerializedTableMetadata s;
  s.name = name.to_string();
  s.number = static_cast<int64_t>(number.value());
  s.state = std::string(stored_state(state));
  if (const auto& component = table_namespace.component_id()) {
    // The root component's tables are the global namespace's: nothing is written for them.
    if (auto id = components::developer_id_of(*component)) {
      s.table_namespace = SerializedTableNamespace{id->encode()};
    }
  }
  return s;
}

value::QuorvaObject TableMetadata::to_object() const { return record_to_object(*this); }

TableMetadata TableMetadata::try_from_object(value::QuorvaObject object) {
  return record_from_object<TableMetadata>(std::move(object));
}

TableMetadata TableMetadata::from_value(const value::QuorvaValue& v) {
  return record_from_value<TableMetadata>(v);
}

TableMetadata TableMetadata::from_packed(const packed_value::PackedValue& packed) {
  return record_from_packed<TableMetadata>(packed);
}

std::string TableMetadata::debug_string() const {
  std::string ns = "Global";
  if (const auto& component = table_namespace.component_id()) {
    ns = "ByComponent(" + components::debug_string(*component) + ")";
  }
  return fmt::format("TableMetadata {{ name: {}, number: {}, state: {}, namespace: {} }}",
                     name.debug_string(), number.debug_string(), debug_name(state), ns);
}

}  // namespace quorva::common::bootstrap_model

namespace quorva::value {

void Serde<common::bootstrap_model::SerializedTableNamespace>::serialize(
    const common::bootstrap_model::SerializedTableNamespace& v, serde::Serializer& s) {
  auto m = s.serialize_struct("SerializedTableNamespace", 2);
  m->serialize_field("kind", serde::Str("byComponent"));
  m->serialize_field("id", serde::Str(v.id));
  m->end();
}

common::bootstrap_model::SerializedTableNamespace
Serde<common::bootstrap_model::SerializedTableNamespace>::deserialize(serde::Deserializer& d) {
  common::bootstrap_model::NamespaceVisitor v;
  d.deserialize_any(v);
  return std::move(v.out);
}

}  // namespace quorva::value
