#include "model/components/types/evaluated_definition.h"

#include "base/json/record.h"
#include "common/bootstrap_model/components/definition/json_form.h"
#include "model/components/types/json_records.h"
#include "sync_types/module_path.h"
#include "value/json_text_serde.h"
#include "value/record.h"
#include "value/value_json.h"

namespace quorva::model::components {

namespace {

namespace cc = common::components;

constexpr std::string_view kRecord = "struct SerializedEvaluatedComponentDefinition";
constexpr std::string_view kFields[] = {"definition", "schema", "functions", "udfConfig"};

value::QuorvaObject read_udf_config_object(json::Reader& r, const json::PathStep& step) {
  return json::at_step(step, [&] {
    value::QuorvaValue v = value::read_internal_json(r);
    const value::QuorvaObject* object = v.as_object();
    if (object == nullptr) throw errors::Error("Value must be an Object");
    return *object;
  });
}

std::vector<std::pair<std::string, modules::SerializedAnalyzedModule>> read_functions(
    json::Reader& r, const json::PathStep& step) {
  // A key given twice keeps its later value; entries come out in ascending key order.
  std::map<std::string, modules::SerializedAnalyzedModule> by_key =
      read_map<modules::SerializedAnalyzedModule>(
          r, step, [](json::Reader& reader, const json::PathStep& member) {
            return value::read_json<modules::SerializedAnalyzedModule>(reader, member);
          });
  return {std::make_move_iterator(by_key.begin()), std::make_move_iterator(by_key.end())};
}

std::optional<common::schemas::DatabaseSchemaJson> read_schema(json::Reader& r,
                                                               const json::PathStep& step) {
  if (json::at_step(step, [&] { return json::read_null_if_present(r); })) return std::nullopt;
  return common::schemas::read_database_schema_json(r, &step);
}

}  // namespace

EvaluatedComponentDefinition EvaluatedComponentDefinition::try_from(
    SerializedEvaluatedComponentDefinition s) {
  EvaluatedComponentDefinition out{
      cc::ComponentDefinitionMetadata::from_serialized(std::move(s.definition)),
      std::nullopt,
      {},
      {}};
  if (s.schema) out.schema = common::schemas::DatabaseSchema::try_from(std::move(*s.schema));
  for (auto& [path, module] : s.functions) {
    sync_types::CanonicalizedModulePath canonical =
        sync_types::CanonicalizedModulePath::from_str(path);
    out.functions.insert_or_assign(std::move(canonical),
                                   modules::AnalyzedModule::try_from(std::move(module)));
  }
  out.udf_config = config::UdfConfig::from_serialized(
      value::from_value<config::SerializedUdfConfig>(value::QuorvaValue(std::move(s.udf_config))));
  return out;
}

SerializedEvaluatedComponentDefinition EvaluatedComponentDefinition::to_serialized() const {
  SerializedEvaluatedComponentDefinition out;
  out.definition = definition.to_serialized();
  if (schema) out.schema = common::schemas::to_json(*schema);
  out.functions.reserve(functions.size());
  for (const auto& [path, module] : functions) {
    out.functions.emplace_back(path.as_str(), module.to_serialized());
  }
  out.udf_config = udf_config.to_object();
  return out;
}

void write_json(json::Writer& w, const SerializedEvaluatedComponentDefinition& d) {
  w.begin_object();
  w.key("definition");
  cc::write_json(w, d.definition);
  w.key("schema");
  common::schemas::write_json(w, d.schema);
  w.key("functions");
  w.begin_object();
  for (const auto& [path, module] : d.functions) {
    w.key(path);
    w.value(value::to_json(module));
  }
  w.end_object();
  w.key("udfConfig");
  value::write_internal_json(value::QuorvaValue(d.udf_config), w);
  w.end_object();
}

std::string to_json_text(const SerializedEvaluatedComponentDefinition& d) {
  std::string out;
  json::Writer w(out);
  write_json(w, d);
  return out;
}

SerializedEvaluatedComponentDefinition read_evaluated_definition_json(json::Reader& r,
                                                                      const json::PathStep& step) {
  SerializedEvaluatedComponentDefinition out;
  auto read_field = [&](size_t field, const json::PathStep& s) {
    switch (field) {
      case 0:
        out.definition = cc::read_definition_json(r, s);
        break;
      case 1:
        out.schema = read_schema(r, s);
        break;
      case 2:
        out.functions = read_functions(r, s);
        break;
      default:
        out.udf_config = read_udf_config_object(r, s);
        break;
    }
  };
  read_record(r, step, kRecord, kFields, {0, 2, 3}, read_field);
  return out;
}

SerializedEvaluatedComponentDefinition evaluated_definition_from_json_text(std::string_view text) {
  json::Reader r(text);
  const json::PathStep root;
  SerializedEvaluatedComponentDefinition out = read_evaluated_definition_json(r, root);
  r.finish();
  return out;
}

}  // namespace quorva::model::components
