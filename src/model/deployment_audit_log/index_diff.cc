#include "model/deployment_audit_log/index_diff.h"

#include <array>
#include <optional>

#include "base/error/error.h"
#include "base/json/record.h"
#include "common/bootstrap_model/record_reading.h"
#include "value/object_fields.h"
#include "value/serde_error.h"

namespace quorva::model::deployment_audit_log {

namespace {

namespace bm = common::bootstrap_model;
namespace si = common::search_index;
namespace rd = common::bootstrap_model::read_detail;
using value::serde::Content;
using value::serde::ContentDeserializer;

constexpr std::array<std::string_view, 3> kTypes{"database", "search", "vector"};

// The tag: a variant name (text or bytes), or its index 0 to 2.
class TagVisitor final : public value::serde::Visitor {
 public:
  std::string expecting() const override { return "variant identifier"; }
  void visit_str(std::string_view v) override { by_name(v); }
  void visit_bytes(std::span<const uint8_t> v) override {
    by_name(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  void visit_i64(int64_t v) override {
    if (v < 0) bad_index(value::serde::unexpected_signed(v));
    visit_u64(static_cast<uint64_t>(v));
  }
  void visit_u64(uint64_t v) override {
    if (v >= kTypes.size()) bad_index(value::serde::unexpected_unsigned(v));
    index = static_cast<size_t>(v);
  }
  std::optional<size_t> index;

 private:
  void by_name(std::string_view name) {
    for (size_t i = 0; i < kTypes.size(); ++i) {
      if (kTypes[i] == name) {
        index = i;
        return;
      }
    }
    value::de::fail_custom(json::unknown_variant(name, json::expected_names(kTypes)));
  }
  [[noreturn]] static void bad_index(const std::string& found) {
    value::de::fail_custom(json::invalid_value(found, "variant index 0 <= i < 3"));
  }
};

SerializedDeveloperIndexConfig::Spec read_spec(const Content::Map& entries) {
  std::optional<size_t> type;
  Content::Map rest;
  for (const auto& [key, val] : entries) {
    ContentDeserializer kd(key);
    std::string name = rd::read_key(kd);
    if (name == "type") {
      if (type) value::de::fail_custom(json::duplicate_field("type"));
      TagVisitor tag;
      ContentDeserializer vd(val);
      vd.deserialize_identifier(tag);
      type = tag.index;
    } else {
      rest.emplace_back(key, val);
    }
  }
  if (!type) value::de::fail_custom(json::missing_field("type"));
  switch (*type) {
    case 0:
      return bm::read_database_index_spec_flattened(rest);
    case 1:
      return si::read_text_index_spec_flattened(rest);
    default:
      return si::read_vector_index_spec_flattened(rest);
  }
}

// The entries of a config object: "staged" read as met, the rest handed to the spec reader.
SerializedDeveloperIndexConfig read_config(const Content::Map& entries) {
  std::optional<bool> staged;
  Content::Map rest;
  for (const auto& [key, val] : entries) {
    ContentDeserializer kd(key);
    std::string name = rd::read_key(kd);
    if (name == "staged") {
      if (staged) value::de::fail_custom(json::duplicate_field("staged"));
      ContentDeserializer vd(val);
      staged = value::read<bool>(vd);
    } else {
      rest.emplace_back(key, val);
    }
  }
  SerializedDeveloperIndexConfig out;
  out.spec = read_spec(rest);
  out.staged = staged.value_or(false);
  return out;
}

// Collects an object's entries, or refuses any other kind with `expected`.
class EntriesVisitor final : public value::serde::Visitor {
 public:
  explicit EntriesVisitor(std::string expected) : expected_(std::move(expected)) {}
  std::string expecting() const override { return expected_; }
  void visit_map(value::serde::MapAccess& map) override {
    while (value::serde::Deserializer* k = map.next_key()) {
      std::string key = rd::read_key(*k);
      entries.emplace_back(Content(std::move(key)), map.next_value().deserialize_content());
    }
  }
  Content::Map entries;

 private:
  std::string expected_;
};

void write_config_fields(const SerializedDeveloperIndexConfig& v, value::serde::SerializeMap& m) {
  m.serialize_field("type", value::serde::Str(kTypes[v.spec.index()]));
  if (const auto* d = std::get_if<bm::SerializedDatabaseIndexSpec>(&v.spec)) {
    bm::write_database_index_spec_fields(*d, m);
  } else if (const auto* t = std::get_if<si::SerializedTextIndexSpec>(&v.spec)) {
    si::write_text_index_spec_fields(*t, m);
  } else {
    si::write_vector_index_spec_fields(std::get<si::SerializedVectorIndexSpec>(v.spec), m);
  }
  m.serialize_field("staged", value::Item<bool>(v.staged));
}

NamedDeveloperIndexConfig named_from(const common::types::IndexName& name,
                                     const bm::IndexConfig& config) {
  return {name, DeveloperIndexConfig::from(config)};
}

std::vector<NamedDeveloperIndexConfig> named_list(
    const std::vector<database::bootstrap_model::ParsedDeveloperIndex>& docs) {
  std::vector<NamedDeveloperIndexConfig> out;
  out.reserve(docs.size());
  for (const auto& doc : docs) out.push_back(named_from(doc->name, doc->config));
  return out;
}

std::vector<SerializedNamedDeveloperIndexConfig> serialized_list(
    const std::vector<NamedDeveloperIndexConfig>& list) {
  std::vector<SerializedNamedDeveloperIndexConfig> out;
  out.reserve(list.size());
  for (const auto& [name, config] : list) {
    out.push_back({name.to_string(), SerializedDeveloperIndexConfig::from(config)});
  }
  return out;
}

std::vector<NamedDeveloperIndexConfig> typed_list(
    std::vector<SerializedNamedDeveloperIndexConfig> list) {
  std::vector<NamedDeveloperIndexConfig> out;
  out.reserve(list.size());
  for (auto& element : list) {
    common::types::IndexName name = common::types::IndexName::from_str(element.name);
    out.emplace_back(std::move(name), DeveloperIndexConfig::try_from(std::move(element.config)));
  }
  return out;
}

}  // namespace

DeveloperIndexConfig DeveloperIndexConfig::from(const bm::IndexConfig& config) {
  DeveloperIndexConfig out;
  if (const auto* d = std::get_if<bm::IndexConfig::Database>(&config.v)) {
    out.spec = d->spec;
  } else if (const auto* t = std::get_if<bm::IndexConfig::Text>(&config.v)) {
    out.spec = t->spec;
  } else {
    out.spec = std::get<bm::IndexConfig::Vector>(config.v).spec;
  }
  out.staged = config.is_staged();
  return out;
}

DeveloperIndexConfig DeveloperIndexConfig::try_from(SerializedDeveloperIndexConfig s) {
  DeveloperIndexConfig out;
  if (auto* d = std::get_if<bm::SerializedDatabaseIndexSpec>(&s.spec)) {
    out.spec = bm::DatabaseIndexSpec::try_from(std::move(*d));
  } else if (auto* t = std::get_if<si::SerializedTextIndexSpec>(&s.spec)) {
    out.spec = si::TextIndexSpec::try_from(std::move(*t));
  } else {
    out.spec = si::VectorIndexSpec::try_from(std::get<si::SerializedVectorIndexSpec>(s.spec));
  }
  out.staged = s.staged;
  return out;
}

SerializedDeveloperIndexConfig SerializedDeveloperIndexConfig::from(
    const DeveloperIndexConfig& config) {
  SerializedDeveloperIndexConfig out;
  if (const auto* d = std::get_if<bm::DatabaseIndexSpec>(&config.spec)) {
    out.spec = bm::SerializedDatabaseIndexSpec::from(*d);
  } else if (const auto* t = std::get_if<si::TextIndexSpec>(&config.spec)) {
    out.spec = si::SerializedTextIndexSpec::from(*t);
  } else {
    out.spec = si::SerializedVectorIndexSpec::from(std::get<si::VectorIndexSpec>(config.spec));
  }
  out.staged = config.staged;
  return out;
}

AuditLogIndexDiff AuditLogIndexDiff::from(const database::bootstrap_model::IndexDiff& diff) {
  AuditLogIndexDiff out;
  for (const auto& index : diff.added)
    out.added_indexes.push_back(named_from(index.name, index.config));
  out.removed_indexes = named_list(diff.dropped);
  out.enabled_indexes = named_list(diff.enabled);
  out.disabled_indexes = named_list(diff.disabled);
  return out;
}

AuditLogIndexDiff AuditLogIndexDiff::try_from(SerializedIndexDiff s) {
  AuditLogIndexDiff out;
  out.added_indexes = typed_list(std::move(s.added_indexes));
  out.removed_indexes = typed_list(std::move(s.removed_indexes));
  out.disabled_indexes = typed_list(std::move(s.disabled_indexes));
  out.enabled_indexes = typed_list(std::move(s.enabled_indexes));
  return out;
}

SerializedIndexDiff SerializedIndexDiff::from(const AuditLogIndexDiff& diff) {
  return SerializedIndexDiff{
      serialized_list(diff.added_indexes), serialized_list(diff.removed_indexes),
      serialized_list(diff.disabled_indexes), serialized_list(diff.enabled_indexes)};
}

value::QuorvaObject SerializedIndexDiff::to_object() const { return value::to_object(*this); }

SerializedIndexDiff SerializedIndexDiff::from_value(const value::QuorvaValue& v) {
  // The array form is a JSON convenience only.
  if (v.as_object() == nullptr) {
    value::serde::invalid_type(v.as_array() != nullptr ? "sequence" : v.debug_string(),
                               "struct SerializedIndexDiff");
  }
  return value::from_value<SerializedIndexDiff>(v);
}

json::Value SerializedIndexDiff::to_json() const { return value::to_json(*this); }

SerializedIndexDiff SerializedIndexDiff::from_json(const json::Value& j) {
  return value::from_json<SerializedIndexDiff>(j);
}

value::QuorvaValue developer_index_config_to_value(const DeveloperIndexConfig& config) {
  return value::to_value(SerializedDeveloperIndexConfig::from(config));
}

value::QuorvaValue index_metadata_to_value(const NamedDeveloperIndexConfig& index) {
  value::QuorvaObject object = developer_index_config_to_value(index.second).into_object();
  return object.insert(value::FieldName::from_str("name"),
                       value::QuorvaValue::string(index.first.to_string()));
}

NamedDeveloperIndexConfig value_to_index_metadata(const value::QuorvaValue& v) {
  value::FieldMap fields = v.into_object().into_map();
  std::string name = value::remove_string(fields, "name");
  value::QuorvaValue rest = value::QuorvaValue::object(std::move(fields));
  DeveloperIndexConfig config =
      DeveloperIndexConfig::try_from(value::from_value<SerializedDeveloperIndexConfig>(rest));
  return {common::types::IndexName::from_str(name), std::move(config)};
}

json::Value index_diffs_to_json(const std::map<std::string, SerializedIndexDiff>& diffs) {
  json::Object out;
  for (const auto& [key, diff] : diffs) out.push_back(key, diff.to_json());
  return json::Value(std::move(out));
}

std::map<std::string, SerializedIndexDiff> index_diffs_from_json(const json::Value& j) {
  return value::from_json<std::map<std::string, SerializedIndexDiff>>(j);
}

}  // namespace quorva::model::deployment_audit_log

namespace quorva::value {

namespace dal = model::deployment_audit_log;

void Serde<dal::SerializedDeveloperIndexConfig>::serialize(
    const dal::SerializedDeveloperIndexConfig& v, serde::Serializer& s) {
  auto m = s.serialize_struct("SerializedDeveloperIndexConfig", 5);
  dal::write_config_fields(v, *m);
  m->end();
}

dal::SerializedDeveloperIndexConfig Serde<dal::SerializedDeveloperIndexConfig>::deserialize(
    serde::Deserializer& d) {
  dal::EntriesVisitor v("struct SerializedDeveloperIndexConfig");
  d.deserialize_map(v);
  return dal::read_config(v.entries);
}

void Serde<dal::SerializedNamedDeveloperIndexConfig>::serialize(
    const dal::SerializedNamedDeveloperIndexConfig& v, serde::Serializer& s) {
  auto m = s.serialize_struct("SerializedNamedDeveloperIndexConfig", 6);
  m->serialize_field("name", serde::Str(v.name));
  dal::write_config_fields(v.config, *m);
  m->end();
}

dal::SerializedNamedDeveloperIndexConfig
Serde<dal::SerializedNamedDeveloperIndexConfig>::deserialize(serde::Deserializer& d) {
  dal::EntriesVisitor v("struct SerializedNamedDeveloperIndexConfig");
  d.deserialize_map(v);
  std::optional<std::string> name;
  serde::Content::Map rest;
  for (auto& [key, val] : v.entries) {
    serde::ContentDeserializer kd(key);
    std::string k = dal::rd::read_key(kd);
    if (k == "name") {
      if (name) de::fail_custom(json::duplicate_field("name"));
      serde::ContentDeserializer vd(val);
      name = dal::rd::read_text(vd);
    } else {
      rest.emplace_back(std::move(key), std::move(val));
    }
  }
  if (!name) de::fail_custom(json::missing_field("name"));
  return dal::SerializedNamedDeveloperIndexConfig{std::move(*name), dal::read_config(rest)};
}

}  // namespace quorva::value
