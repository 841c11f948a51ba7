#pragma once
// The JSON records of the schema endpoints.
//
//   PrepareSchemaArgs (read): {"bundle": <pushed module>, "adminKey": text, "dryRun": bool|null},
//     the last optional; or the array [bundle, adminKey, dryRun] (all three present).
//   IndexMetadataResponse (written): {"table", "name", "fields", "backfill": {"state":
//     "in_progress"|"done"}, "staged"}; "fields" is the database index's dotted paths, or
//     {"searchField", "filterFields"} for a text index, {"dimensions", "vectorField",
//     "filterFields"} for a vector index (filter fields ascending).
//   PrepareSchemaResponse (written): {"added", "dropped", "enabled", "disabled", "schemaId"}.
//   SchemaStateResponse (written): {"indexes", "schemaState": {"state": ..., failed: "error",
//     "tableName" (null when none)}}.
// All written compactly, keys in the order above.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json.h"
#include "common/bootstrap_model/index_metadata.h"
#include "common/bootstrap_model/schema_state.h"
#include "database/bootstrap_model/index.h"
#include "model/config/module_config.h"
#include "value/document_id.h"
#include "value/record.h"

namespace quorva::local_backend::schema {

struct PrepareSchemaArgs {
  model::config::ModuleJson bundle;
  std::string admin_key;
  // Absent: the call decides (a dry run).
  std::optional<bool> dry_run;

  static constexpr std::string_view kRecordName = "PrepareSchemaArgs";
  static constexpr auto record_fields() {
    return std::tuple(value::field("bundle", &PrepareSchemaArgs::bundle),
                      value::field("adminKey", &PrepareSchemaArgs::admin_key),
                      value::field("dryRun", &PrepareSchemaArgs::dry_run));
  }
  // The body extractor's reader: failures keep their JSON path.
  static PrepareSchemaArgs read(json::Reader& r, const json::PathStep& step);
};

struct IndexMetadataResponse {
  std::string table;
  std::string name;
  json::Value fields;
  bool backfilling = false;
  bool staged = false;

  // Fails only when a database index's fields have no document value form.
  static IndexMetadataResponse try_from(const common::bootstrap_model::DeveloperIndexMetadata& index);
  void write_json(json::Writer& w) const;
};

struct PrepareSchemaResponse {
  std::vector<IndexMetadataResponse> added;
  std::vector<IndexMetadataResponse> dropped;
  std::vector<IndexMetadataResponse> enabled;
  std::vector<IndexMetadataResponse> disabled;
  std::string schema_id;

  // The diff's lists in the order added, dropped, enabled, disabled (its identical indexes left
  // out); the first index that cannot be described fails the whole answer.
  static PrepareSchemaResponse make(const database::bootstrap_model::IndexDiff& diff,
                                    const value::DeveloperDocumentId& schema_id);
  std::string to_json_text() const;
};

struct SchemaStateResponse {
  std::vector<IndexMetadataResponse> indexes;
  common::bootstrap_model::SchemaState schema_state;
  std::string to_json_text() const;
};

}  // namespace quorva::local_backend::schema
