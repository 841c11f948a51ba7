#include "local_backend/schema/types.h"

#include <utility>
#include <variant>

#include "application/deploy_config/index_state.h"
#include "value/json_text_serde.h"
#include "value/value_json.h"

namespace quorva::local_backend::schema {

namespace cb = common::bootstrap_model;

PrepareSchemaArgs PrepareSchemaArgs::read(json::Reader& r, const json::PathStep& step) {
  return value::read_json<PrepareSchemaArgs>(r, step);
}

namespace {

json::Value filter_fields_json(const std::set<value::FieldPath>& fields) {
  json::Array out;
  for (const auto& f : fields) out.emplace_back(f.to_string());
  return json::Value(std::move(out));
}

}  // namespace

IndexMetadataResponse IndexMetadataResponse::try_from(const cb::DeveloperIndexMetadata& index) {
  IndexMetadataResponse out;
  out.table = index.name.table().to_string();
  out.name = std::string(index.name.descriptor().as_str());
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cb::IndexConfig::Database>) {
          // Through the document value form, as the fields are stored.
          out.fields = value::export_clean(c.spec.fields.to_value());
        } else if constexpr (std::is_same_v<T, cb::IndexConfig::Text>) {
          json::Object o;
          o.push_back("searchField", json::Value(c.spec.search_field.to_string()));
          o.push_back("filterFields", filter_fields_json(c.spec.filter_fields));
          out.fields = json::Value(std::move(o));
        } else {
          json::Object o;
          o.push_back("dimensions", json::Value(c.spec.dimensions.get()));
          o.push_back("vectorField", json::Value(c.spec.vector_field.to_string()));
          o.push_back("filterFields", filter_fields_json(c.spec.filter_fields));
          out.fields = json::Value(std::move(o));
        }
      },
      index.config.v);
  out.backfilling = application::is_backfilling(index.config);
  out.staged = index.config.is_staged();
  return out;
}

void IndexMetadataResponse::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("table").string(table);
  w.key("name").string(name);
  w.key("fields").value(fields);
  w.key("backfill").begin_object();
  w.key("state").string(backfilling ? "in_progress" : "done");
  w.end_object();
  w.key("staged").boolean(staged);
  w.end_object();
}

namespace {

template <typename Index>
std::vector<IndexMetadataResponse> describe(const std::vector<Index>& indexes) {
  std::vector<IndexMetadataResponse> out;
  for (const Index& index : indexes) {
    if constexpr (std::is_same_v<Index, cb::DeveloperIndexMetadata>) {
      out.push_back(IndexMetadataResponse::try_from(index));
    } else {
      out.push_back(IndexMetadataResponse::try_from(index.value()));
    }
  }
  return out;
}

void write_list(json::Writer& w, std::string_view key,
                const std::vector<IndexMetadataResponse>& list) {
  w.key(key).begin_array();
  for (const auto& i : list) i.write_json(w);
  w.end_array();
}

}  // namespace

PrepareSchemaResponse PrepareSchemaResponse::make(const database::bootstrap_model::IndexDiff& diff,
                                                  const value::DeveloperDocumentId& schema_id) {
  PrepareSchemaResponse out;
  out.added = describe(diff.added);
  out.dropped = describe(diff.dropped);
  out.enabled = describe(diff.enabled);
  out.disabled = describe(diff.disabled);
  out.schema_id = schema_id.encode();
  return out;
}

std::string PrepareSchemaResponse::to_json_text() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_list(w, "added", added);
  write_list(w, "dropped", dropped);
  write_list(w, "enabled", enabled);
  write_list(w, "disabled", disabled);
  w.key("schemaId").string(schema_id);
  w.end_object();
  return out;
}

std::string SchemaStateResponse::to_json_text() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_list(w, "indexes", indexes);
  w.key("schemaState");
  schema_state.write_api_json(w);
  w.end_object();
  return out;
}

}  // namespace quorva::local_backend::schema
