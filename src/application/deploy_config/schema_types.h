#pragma once
// The records of a push's schema work that leave the pipeline: the schema prediction a client asks
// for before it pushes (`EvaluateSchemaPredictionResponse`), and the progress of the validation
// and backfill a staged push waits for (`SchemaStatus`).
//
// JSON forms, compact, members in the order given:
//   prediction: {"componentSchemaEvaluations": {<component path text>: {"definitionPath",
//                "schemaValidation", "tables": [{"name","outcome","numDocs","sizeBytes"}],
//                "indexes": [{"name","type",<spec fields>,"staged","change","needsBackfill",
//                "numDocs"}]}}, "newComponentDefinitions": [<definition path text>]}
//   status:     {"type":"inProgress","components":{<path text>:{"schemaValidationComplete",
//                "indexesComplete","indexesTotal"}}} | {"type":"failed","error","componentPath",
//                "tableName" (null when none)} | {"type":"raceDetected"} | {"type":"complete"}
// Maps are written in ascending byte order of their key texts; the root component is "".
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "common/components/component_definition_path.h"
#include "common/components/component_path.h"
#include "common/schema_shapes/revalidation.h"
#include "common/types/index_name.h"
#include "model/deployment_audit_log/index_diff.h"
#include "value/table_name.h"

namespace quorva::application {

// ---- Schema prediction -------------------------------------------------------------------------

// What a push would do to one existing index. The order is the order predictions are listed in.
enum class IndexChangePrediction : uint8_t { Added, Identical, Enabled, Disabled, Dropped };

// "added", "identical", "enabled", "disabled", "dropped".
std::string_view json_name(IndexChangePrediction change);

struct TablePrediction {
  value::TableName name;
  // Documents and their total size in the table now (0 and 0 for a table that does not exist).
  uint64_t num_docs = 0;
  uint64_t size_bytes = 0;
  common::schema_shapes::TableValidationOutcome outcome =
      common::schema_shapes::TableValidationOutcome::NotValidated;
  friend bool operator==(const TablePrediction&, const TablePrediction&) = default;
};

struct IndexPrediction {
  common::types::IndexName name;
  model::deployment_audit_log::DeveloperIndexConfig config;
  // Documents in the index's table now.
  uint64_t num_docs = 0;
  bool needs_backfill = false;
  IndexChangePrediction change = IndexChangePrediction::Added;
  friend bool operator==(const IndexPrediction&, const IndexPrediction&) = default;
};

struct ComponentSchemaPrediction {
  common::components::ComponentDefinitionPath definition_path;
  // The new schema's flag; false without a schema.
  bool schema_validation = false;
  // One per table of the new schema, in ascending name order; empty without a schema or with
  // validation off.
  std::vector<TablePrediction> tables;
  // Added, identical, enabled, disabled, dropped: list after list.
  std::vector<IndexPrediction> indexes;
  friend bool operator==(const ComponentSchemaPrediction&,
                         const ComponentSchemaPrediction&) = default;
};

struct EvaluateSchemaPredictionResponse {
  std::map<common::components::ComponentPath, ComponentSchemaPrediction>
      component_schema_evaluations;
  // Pushed definitions no existing component uses, ascending.
  std::vector<common::components::ComponentDefinitionPath> new_component_definitions;
  friend bool operator==(const EvaluateSchemaPredictionResponse&,
                         const EvaluateSchemaPredictionResponse&) = default;
};

// The compact JSON of the response (the evaluate-schema answer).
void write_json(json::Writer& w, const TablePrediction& t);
void write_json(json::Writer& w, const IndexPrediction& i);
void write_json(json::Writer& w, const ComponentSchemaPrediction& c);
void write_json(json::Writer& w, const EvaluateSchemaPredictionResponse& r);
std::string to_json_text(const EvaluateSchemaPredictionResponse& r);

// ---- Schema status -----------------------------------------------------------------------------

struct ComponentSchemaStatus {
  uint64_t indexes_complete = 0;
  uint64_t indexes_total = 0;
  // The pushed schema record is Validated or Active.
  bool schema_validation_complete = false;
  friend bool operator==(const ComponentSchemaStatus&, const ComponentSchemaStatus&) = default;
};

namespace schema_status {
struct InProgress {
  // One entry per component that has a schema id.
  std::map<common::components::ComponentPath, ComponentSchemaStatus> components;
  friend bool operator==(const InProgress&, const InProgress&) = default;
};
struct Failed {
  std::string error;
  common::components::ComponentPath component_path;
  std::optional<std::string> table_name;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct RaceDetected {
  friend bool operator==(const RaceDetected&, const RaceDetected&) = default;
};
struct Complete {
  friend bool operator==(const Complete&, const Complete&) = default;
};
}  // namespace schema_status

using SchemaStatus = std::variant<schema_status::InProgress, schema_status::Failed,
                                  schema_status::RaceDetected, schema_status::Complete>;

inline bool is_in_progress(const SchemaStatus& s) {
  return std::holds_alternative<schema_status::InProgress>(s);
}

// The wire form: component paths as their texts, everything else copied.
struct ComponentSchemaStatusJson {
  bool schema_validation_complete = false;
  uint64_t indexes_complete = 0;
  uint64_t indexes_total = 0;
  friend bool operator==(const ComponentSchemaStatusJson&,
                         const ComponentSchemaStatusJson&) = default;
};

struct SchemaStatusJson {
  struct InProgress {
    std::map<std::string, ComponentSchemaStatusJson> components;
    friend bool operator==(const InProgress&, const InProgress&) = default;
  };
  struct Failed {
    std::string error;
    std::string component_path;
    std::optional<std::string> table_name;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct RaceDetected {
    friend bool operator==(const RaceDetected&, const RaceDetected&) = default;
  };
  struct Complete {
    friend bool operator==(const Complete&, const Complete&) = default;
  };
  std::variant<InProgress, Failed, RaceDetected, Complete> status;

  static SchemaStatusJson from(const SchemaStatus& status);
  void write_json(json::Writer& w) const;
  std::string to_json_text() const;
  friend bool operator==(const SchemaStatusJson&, const SchemaStatusJson&) = default;
};

}  // namespace quorva::application
