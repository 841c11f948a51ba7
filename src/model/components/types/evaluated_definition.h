#pragma once
// The evaluated form of one component definition of a push: its definition record, its schema,
// its analysed function modules and the runtime settings its modules were imported under. The
// push keeps them by definition path, type checks the component tree over them, and carries them
// through the command-line tool between the start and the finish of a staged push.
//
// JSON form (`SerializedEvaluatedComponentDefinition`), keys written in this order:
//   "definition": the stored form of the definition record
//   "schema":     the schema's JSON form, or null (absent reads as null)
//   "functions":  an object from canonical module path text to the stored analysed module,
//                 written in the typed map's order (module paths compared component by component)
//   "udfConfig":  the stored UDF config as a document object, in the JSON form of values
// Reading: keys in any order, unknown keys skipped, a key given twice "duplicate field `{}`", a
// missing required key "missing field `{}`"; the four values as a JSON array are accepted too.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"
#include "common/bootstrap_model/components/definition/component_definition.h"
#include "common/components/component_definition_path.h"
#include "common/schemas/database_schema.h"
#include "common/schemas/schema_json.h"
#include "model/config/udf_config.h"
#include "model/modules/analyzed_module.h"
#include "model/modules/module_model.h"
#include "value/value.h"

namespace quorva::model::components {

struct SerializedEvaluatedComponentDefinition;

struct EvaluatedComponentDefinition {
  common::components::ComponentDefinitionMetadata definition;
  std::optional<common::schemas::DatabaseSchema> schema;
  // Every analysed function module, by canonical module path; "http.js" carries the HTTP routes.
  modules::AnalyzeResults functions;
  config::UdfConfig udf_config;

  // In order: the definition, the schema, each module path (".js" appended when it has none;
  // of two keys naming one module the later in key order wins) and module, the UDF config. The
  // first failure is thrown unchanged.
  static EvaluatedComponentDefinition try_from(SerializedEvaluatedComponentDefinition s);
  // The same order; throws the first failure unchanged.
  SerializedEvaluatedComponentDefinition to_serialized() const;

  friend bool operator==(const EvaluatedComponentDefinition&,
                         const EvaluatedComponentDefinition&) = default;
};

// The evaluated definitions of one push, by definition path.
using EvaluatedComponentDefinitions =
    std::map<common::components::ComponentDefinitionPath, EvaluatedComponentDefinition>;

struct SerializedEvaluatedComponentDefinition {
  common::components::SerializedComponentDefinitionMetadata definition;
  std::optional<common::schemas::DatabaseSchemaJson> schema;
  // In written order. Read back, the entries come in ascending key order, a repeated key once
  // (its later value).
  std::vector<std::pair<std::string, modules::SerializedAnalyzedModule>> functions;
  // The stored UDF config record as a document object.
  value::QuorvaObject udf_config;
};

void write_json(json::Writer& w, const SerializedEvaluatedComponentDefinition& d);
std::string to_json_text(const SerializedEvaluatedComponentDefinition& d);
// Reads the value at the reader's position; failures are JSON data errors carrying their path
// below `step`.
SerializedEvaluatedComponentDefinition read_evaluated_definition_json(json::Reader& r,
                                                                      const json::PathStep& step);
// One whole text.
SerializedEvaluatedComponentDefinition evaluated_definition_from_json_text(std::string_view text);

}  // namespace quorva::model::components
