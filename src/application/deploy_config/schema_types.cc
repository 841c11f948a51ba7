#include "application/deploy_config/schema_types.h"

#include <utility>

#include "value/record.h"

namespace quorva::application {

namespace dal = model::deployment_audit_log;

std::string_view json_name(IndexChangePrediction change) {
  switch (change) {
    case IndexChangePrediction::Added:
      return "added";
    case IndexChangePrediction::Identical:
      return "identical";
    case IndexChangePrediction::Enabled:
      return "enabled";
    case IndexChangePrediction::Disabled:
      return "disabled";
    case IndexChangePrediction::Dropped:
      return "dropped";
  }
  return "added";
}

void write_json(json::Writer& w, const TablePrediction& t) {
  w.begin_object();
  w.key("name").string(t.name.as_str());
  w.key("outcome").string(common::schema_shapes::json_name(t.outcome));
  w.key("numDocs").uint64(t.num_docs);
  w.key("sizeBytes").uint64(t.size_bytes);
  w.end_object();
}

void write_json(json::Writer& w, const IndexPrediction& i) {
  // The named developer config's own members ("name", "type", the spec's fields, "staged"),
  // flattened, then the prediction's.
  json::Value named = value::to_json(dal::SerializedNamedDeveloperIndexConfig{
      i.name.to_string(), dal::SerializedDeveloperIndexConfig::from(i.config)});
  w.begin_object();
  for (const auto& m : named.as_object()) w.key(m.key).value(m.value);
  w.key("change").string(json_name(i.change));
  w.key("needsBackfill").boolean(i.needs_backfill);
  w.key("numDocs").uint64(i.num_docs);
  w.end_object();
}

void write_json(json::Writer& w, const ComponentSchemaPrediction& c) {
  w.begin_object();
  w.key("definitionPath").string(c.definition_path.to_string());
  w.key("schemaValidation").boolean(c.schema_validation);
  w.key("tables").begin_array();
  for (const auto& t : c.tables) write_json(w, t);
  w.end_array();
  w.key("indexes").begin_array();
  for (const auto& i : c.indexes) write_json(w, i);
  w.end_array();
  w.end_object();
}

void write_json(json::Writer& w, const EvaluateSchemaPredictionResponse& r) {
  // Keys by their texts: the typed paths order by names, which is not byte order of the joined
  // text ("a/b" against "a-b").
  std::map<std::string, const ComponentSchemaPrediction*> by_text;
  for (const auto& [path, prediction] : r.component_schema_evaluations) {
    by_text[path.to_string()] = &prediction;
  }
  w.begin_object();
  w.key("componentSchemaEvaluations").begin_object();
  for (const auto& [text, prediction] : by_text) {
    w.key(text);
    write_json(w, *prediction);
  }
  w.end_object();
  w.key("newComponentDefinitions").begin_array();
  for (const auto& path : r.new_component_definitions) w.string(path.to_string());
  w.end_array();
  w.end_object();
}

std::string to_json_text(const EvaluateSchemaPredictionResponse& r) {
  std::string out;
  json::Writer w(out);
  write_json(w, r);
  return out;
}

SchemaStatusJson SchemaStatusJson::from(const SchemaStatus& status) {
  SchemaStatusJson out;
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, schema_status::InProgress>) {
          InProgress p;
          for (const auto& [path, c] : s.components) {
            p.components[path.to_string()] = ComponentSchemaStatusJson{
                c.schema_validation_complete, c.indexes_complete, c.indexes_total};
          }
          out.status = std::move(p);
        } else if constexpr (std::is_same_v<T, schema_status::Failed>) {
          out.status = Failed{s.error, s.component_path.to_string(), s.table_name};
        } else if constexpr (std::is_same_v<T, schema_status::RaceDetected>) {
          out.status = RaceDetected{};
        } else {
          out.status = Complete{};
        }
      },
      status);
  return out;
}

void SchemaStatusJson::write_json(json::Writer& w) const {
  w.begin_object();
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, InProgress>) {
          w.key("type").string("inProgress");
          w.key("components").begin_object();
          for (const auto& [path, c] : s.components) {
            w.key(path).begin_object();
            w.key("schemaValidationComplete").boolean(c.schema_validation_complete);
            w.key("indexesComplete").uint64(c.indexes_complete);
            w.key("indexesTotal").uint64(c.indexes_total);
            w.end_object();
          }
          w.end_object();
        } else if constexpr (std::is_same_v<T, Failed>) {
          w.key("type").string("failed");
          w.key("error").string(s.error);
          w.key("componentPath").string(s.component_path);
          w.key("tableName");
          if (s.table_name) {
            w.string(*s.table_name);
          } else {
            w.null();
          }
        } else if constexpr (std::is_same_v<T, RaceDetected>) {
          w.key("type").string("raceDetected");
        } else {
          w.key("type").string("complete");
        }
      },
      status);
  w.end_object();
}

std::string SchemaStatusJson::to_json_text() const {
  std::string out;
  json::Writer w(out);
  write_json(w);
  return out;
}

}  // namespace quorva::application
