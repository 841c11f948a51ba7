#pragma once
// `_environment_variables`: the deployment's environment variables, one row per variable, in the
// global namespace only (components have none of their own).
//
// Administrators create rows (the administration endpoints insert the stored form) and remove
// them with `delete_variable`; the push pipeline, actions and the administration endpoints read
// the whole set (`get_all`); queries and mutations read single variables through a preloaded copy
// of the name index, so that a function depends only on the variables it reads.
#include <map>
#include <optional>
#include <vector>

#include "common/env_vars/environment_variables.h"
#include "common/query/query.h"
#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "database/transaction_index.h"
#include "model/environment_variables/types.h"
#include "value/field_name.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::environment_variables {

struct EnvironmentVariablesTable;

// "name".
const value::FieldPath& NAME_FIELD();
// `by_name` over [name].
const database::SystemIndex<EnvironmentVariablesTable>& ENVIRONMENT_VARIABLES_INDEX_BY_NAME();

struct EnvironmentVariablesTable {
  using Metadata = PersistedEnvironmentVariable;
  // "_environment_variables".
  static value::TableName table_name();
  static std::vector<database::SystemIndex<EnvironmentVariablesTable>> indexes();
};

// The query of the row named `name`: the name index, `name` equal to it, ascending.
common::query::Query value_query_from_env_var(const common::env_vars::EnvVarName& name);

using EnvironmentVariables = std::map<common::env_vars::EnvVarName, common::env_vars::EnvVarValue>;

// Every row as of `preload`, keyed by name, for the transaction it was made in. A lookup records
// the read of exactly the asked name (whether or not a row is there), and of the row when found.
class PreloadedEnvironmentVariables {
 public:
  explicit PreloadedEnvironmentVariables(database::PreloadedIndexRange range) : range_(std::move(range)) {}
  // The value, or none; "Invalid environment variable" when the row found has another name.
  std::optional<common::env_vars::EnvVarValue> get(database::Transaction& tx,
                                                   const common::env_vars::EnvVarName& name) const;

 private:
  database::PreloadedIndexRange range_;
};

// Inside the caller's transaction; reads join its read set.
class EnvironmentVariablesModel {
 public:
  explicit EnvironmentVariablesModel(database::Transaction& tx) : tx_(tx) {}

  // Every variable, by name. Two rows of one name fail with "Duplicate environment variable".
  runtime::Future<EnvironmentVariables> get_all();
  // Removes the row named `name` and gives it; none (nothing written) when there is none. Two
  // rows of one name fail with "Received more than one value for query". Only the instance admin
  // and the system may change the configuration: other identities get Forbidden
  // "SystemIdentityRequired" ("Operation delete_environment_variable not permitted") before
  // anything is read.
  runtime::Future<std::optional<PersistedEnvironmentVariable>> delete_variable(
      const common::env_vars::EnvVarName& name);
  // The whole name index, read without joining the read set (lookups record their own reads).
  // Fails with "Can only preload ranges on physical tables. Failed for index: {} with {}" when the
  // table is missing.
  runtime::Future<PreloadedEnvironmentVariables> preload();

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::environment_variables
