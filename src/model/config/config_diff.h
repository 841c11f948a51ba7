#pragma once
// What a push changed in a deployment's configuration, gathered from the models it changed: the
// providers added and removed, the server version change, the modules added and removed, the cron
// jobs added, updated and deleted, the database indexes added and dropped, and the schema before
// and after. The deployment audit log keeps it in its stored form (`SerializedConfigDiff`); the
// push endpoints answer with the JSON forms of its parts.
//
// Stored object: {"auth": {"added", "removed"}, "crons": {"added", "updated", "deleted"} | null,
// "indexes": {"added", "dropped"} | null, "modules": {"added", "removed"}, "schema":
// {"previous_schema", "next_schema"} | null, "server_version": {"previous_version",
// "next_version"} | null}; every list an array of strings. Reading: `auth` and `modules` and every
// list of a present part are required ("missing field `{}`"); other fields are skipped.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/schema.h"
#include "model/auth/types.h"
#include "model/config/module_config.h"
#include "model/config/udf_config.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::model::config {

// The cron jobs a push added, updated (module path, function, arguments or schedule changed) and
// deleted, by name, each list in the order the cron model hands it over.
struct CronDiff {
  std::vector<std::string> added;
  std::vector<std::string> updated;
  std::vector<std::string> deleted;

  static constexpr std::string_view kRecordName = "CronDiff";
  static constexpr auto record_fields() {
    return std::tuple(value::field("added", &CronDiff::added),
                      value::field("updated", &CronDiff::updated),
                      value::field("deleted", &CronDiff::deleted));
  }

  // The names' texts, each list in its given order.
  static CronDiff make(std::vector<std::string> added, std::vector<std::string> updated,
                       std::vector<std::string> deleted);
  // {"added": [...], "updated": [...], "deleted": [...]}, compact.
  std::string to_json() const;
  friend bool operator==(const CronDiff&, const CronDiff&) = default;
};

// The database indexes a push added and dropped, each as "<table>.<descriptor>".
struct ConfigIndexDiff {
  std::vector<std::string> added;
  std::vector<std::string> dropped;

  static constexpr std::string_view kRecordName = "ConfigIndexDiff";
  static constexpr auto record_fields() {
    return std::tuple(value::field("added", &ConfigIndexDiff::added),
                      value::field("dropped", &ConfigIndexDiff::dropped));
  }

  // The index diff's indexes to add and to drop, in its order; its other lists are not carried.
  static ConfigIndexDiff from_index_diff(database::bootstrap_model::IndexDiff diff);
  friend bool operator==(const ConfigIndexDiff&, const ConfigIndexDiff&) = default;
};

struct ConfigDiff {
  auth::AuthDiff auth;
  std::optional<UdfServerVersionDiff> server_version;  // none: the version did not change
  ModuleDiff modules;
  std::optional<CronDiff> crons;
  std::optional<ConfigIndexDiff> indexes;
  std::optional<database::bootstrap_model::SchemaDiff> schema;
  friend bool operator==(const ConfigDiff&, const ConfigDiff&) = default;
};

struct SerializedConfigDiff {
  auth::AuthDiff auth;
  std::optional<UdfServerVersionDiff> server_version;
  ModuleDiff modules;
  std::optional<CronDiff> crons;
  std::optional<ConfigIndexDiff> indexes;
  std::optional<database::bootstrap_model::SerializedSchemaDiff> schema;

  static constexpr std::string_view kRecordName = "SerializedConfigDiff";
  static constexpr auto record_fields() {
    return std::tuple(value::field("auth", &SerializedConfigDiff::auth),
                      value::field("server_version", &SerializedConfigDiff::server_version),
                      value::field("modules", &SerializedConfigDiff::modules),
                      value::field("crons", &SerializedConfigDiff::crons),
                      value::field("indexes", &SerializedConfigDiff::indexes),
                      value::field("schema", &SerializedConfigDiff::schema));
  }

  // Every part as it is, the schemas written as their JSON texts (which fails for a schema
  // without a JSON form).
  static SerializedConfigDiff from_diff(ConfigDiff diff);
  // Absent crons and indexes become empty diffs; the schema texts are parsed as schemas (their
  // errors pass through).
  ConfigDiff to_diff() &&;

  value::QuorvaObject to_object() const { return value::to_object(*this); }
  static SerializedConfigDiff from_value(const value::QuorvaValue& v) {
    return value::from_value<SerializedConfigDiff>(v);
  }
  friend bool operator==(const SerializedConfigDiff&, const SerializedConfigDiff&) = default;
};

// The stored object of a diff, and a diff read back from one.
value::QuorvaObject config_diff_to_object(ConfigDiff diff);
ConfigDiff config_diff_from_value(const value::QuorvaValue& v);

}  // namespace quorva::model::config
