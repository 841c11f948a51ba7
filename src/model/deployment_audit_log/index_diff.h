#pragma once
// The index changes that audit events and component diffs record: each index with the definition
// the developer wrote (its kind, its fields, whether it is staged), without its build state.
//
// - `DeveloperIndexConfig`: a database, search (text) or vector spec plus the staged flag.
// - `SerializedDeveloperIndexConfig`: its stored form, one object tagged by "type" ("database"
//   with "fields"; "search" with "searchField", "filterFields"; "vector" with "dimensions" (also
//   read as "dimension"), "vectorField", "filterFields"), then "staged" (Boolean; false when
//   missing, Null refused). The tag may also be read as the integers 0, 1, 2 or as bytes naming
//   the variant. Other fields are skipped.
// - `SerializedNamedDeveloperIndexConfig`: the same object with "name" ("<table>.<descriptor>")
//   in front.
// - `AuditLogIndexDiff` / `SerializedIndexDiff`: four lists of named configs, stored as
//   {"added_indexes", "removed_indexes", "disabled_indexes", "enabled_indexes"}; the first two
//   required, the others empty when missing (Null refused). Written always with all four.
//
// Both encodings (document values and JSON) carry the same fields; JSON is written in the order
// "name", "type", the spec's fields, "staged", and an index diff may also be read from a JSON
// array of its lists. Every reader fails at the first error and builds nothing partial.
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "common/bootstrap_model/database_index_spec.h"
#include "common/bootstrap_model/index_config.h"
#include "common/search_index/text_index.h"
#include "common/search_index/vector_index.h"
#include "common/types/index_name.h"
#include "database/bootstrap_model/index.h"
#include "value/record.h"
#include "value/serde.h"
#include "value/value.h"

namespace quorva::model::deployment_audit_log {

struct SerializedDeveloperIndexConfig;

struct DeveloperIndexConfig {
  using Spec =
      std::variant<common::bootstrap_model::DatabaseIndexSpec, common::search_index::TextIndexSpec,
                   common::search_index::VectorIndexSpec>;
  Spec spec;
  bool staged = false;

  // The spec unchanged (a text index becomes the search kind), staged as the config reports it.
  static DeveloperIndexConfig from(const common::bootstrap_model::IndexConfig& config);
  // The spec's validating conversion (field paths, indexed-field rules, dimensions 2 to 4096).
  static DeveloperIndexConfig try_from(SerializedDeveloperIndexConfig s);

  friend bool operator==(const DeveloperIndexConfig&, const DeveloperIndexConfig&) = default;
};

struct SerializedDeveloperIndexConfig {
  using Spec = std::variant<common::bootstrap_model::SerializedDatabaseIndexSpec,
                            common::search_index::SerializedTextIndexSpec,
                            common::search_index::SerializedVectorIndexSpec>;
  Spec spec;
  bool staged = false;

  static SerializedDeveloperIndexConfig from(const DeveloperIndexConfig& config);
  friend bool operator==(const SerializedDeveloperIndexConfig&,
                         const SerializedDeveloperIndexConfig&) = default;
};

struct SerializedNamedDeveloperIndexConfig {
  std::string name;
  SerializedDeveloperIndexConfig config;
  friend bool operator==(const SerializedNamedDeveloperIndexConfig&,
                         const SerializedNamedDeveloperIndexConfig&) = default;
};

using NamedDeveloperIndexConfig = std::pair<common::types::IndexName, DeveloperIndexConfig>;

struct SerializedIndexDiff;

struct AuditLogIndexDiff {
  std::vector<NamedDeveloperIndexConfig> added_indexes;
  std::vector<NamedDeveloperIndexConfig> removed_indexes;
  std::vector<NamedDeveloperIndexConfig> enabled_indexes;
  std::vector<NamedDeveloperIndexConfig> disabled_indexes;

  // Added: the records to add; removed: the documents to drop; enabled and disabled likewise.
  // The identical indexes are not recorded.
  static AuditLogIndexDiff from(const database::bootstrap_model::IndexDiff& diff);
  // Lists in the order added, removed, disabled, enabled; per element the name first, then the
  // config.
  static AuditLogIndexDiff try_from(SerializedIndexDiff s);

  bool empty() const {
    return added_indexes.empty() && removed_indexes.empty() && enabled_indexes.empty() &&
           disabled_indexes.empty();
  }
  friend bool operator==(const AuditLogIndexDiff&, const AuditLogIndexDiff&) = default;
};

struct SerializedIndexDiff {
  std::vector<SerializedNamedDeveloperIndexConfig> added_indexes;
  std::vector<SerializedNamedDeveloperIndexConfig> removed_indexes;
  std::vector<SerializedNamedDeveloperIndexConfig> disabled_indexes;
  std::vector<SerializedNamedDeveloperIndexConfig> enabled_indexes;

  static constexpr std::string_view kRecordName = "SerializedIndexDiff";
  static constexpr auto record_fields() {
    return std::tuple(
        value::field("added_indexes", &SerializedIndexDiff::added_indexes),
        value::field("removed_indexes", &SerializedIndexDiff::removed_indexes),
        value::field("disabled_indexes", &SerializedIndexDiff::disabled_indexes).or_default(),
        value::field("enabled_indexes", &SerializedIndexDiff::enabled_indexes).or_default());
  }

  static SerializedIndexDiff from(const AuditLogIndexDiff& diff);

  value::QuorvaObject to_object() const;
  // An Object only ("invalid type: {}, expected struct SerializedIndexDiff" otherwise).
  static SerializedIndexDiff from_value(const value::QuorvaValue& v);
  json::Value to_json() const;
  // An object or an array of the four lists (the last two optional).
  static SerializedIndexDiff from_json(const json::Value& j);

  friend bool operator==(const SerializedIndexDiff&, const SerializedIndexDiff&) = default;
};

// The named config as an Object value (the config's fields and "name").
value::QuorvaValue index_metadata_to_value(const NamedDeveloperIndexConfig& index);
// Reads one element of an audit event's index list: "Value must be an Object"; "name" removed and
// required as a String ("expected string for name, got {}"); the config read and converted; then
// the name parsed. So a config error is reported before a name error.
NamedDeveloperIndexConfig value_to_index_metadata(const value::QuorvaValue& v);

// The config alone as an Object value ("type", the spec's fields, "staged").
value::QuorvaValue developer_index_config_to_value(const DeveloperIndexConfig& config);

// A map of index diffs by text key (the schema change's "indexDiffs"), written in key order.
json::Value index_diffs_to_json(const std::map<std::string, SerializedIndexDiff>& diffs);
std::map<std::string, SerializedIndexDiff> index_diffs_from_json(const json::Value& j);

}  // namespace quorva::model::deployment_audit_log

namespace quorva::value {

template <>
struct Serde<model::deployment_audit_log::SerializedDeveloperIndexConfig> {
  static void serialize(const model::deployment_audit_log::SerializedDeveloperIndexConfig& v,
                        serde::Serializer& s);
  static model::deployment_audit_log::SerializedDeveloperIndexConfig deserialize(
      serde::Deserializer& d);
};
template <>
struct Serde<model::deployment_audit_log::SerializedNamedDeveloperIndexConfig> {
  static void serialize(const model::deployment_audit_log::SerializedNamedDeveloperIndexConfig& v,
                        serde::Serializer& s);
  static model::deployment_audit_log::SerializedNamedDeveloperIndexConfig deserialize(
      serde::Deserializer& d);
};

}  // namespace quorva::value
