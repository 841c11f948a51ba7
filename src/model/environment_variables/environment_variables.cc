#include "model/environment_variables/environment_variables.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "common/document/parsed_document.h"
#include "common/document/resolved_document.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/query/mod.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "model/builtin.h"

namespace quorva::model::environment_variables {

namespace {

const value::TableNamespace kGlobal = value::TableNamespace::global();

runtime::Future<EnvironmentVariables> read_all(database::Transaction& tx) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::environment_variables::EnvironmentVariablesModel::get_all");
  auto rows = co_await database::query_system(
                  tx, kGlobal, database::SystemIndex<EnvironmentVariablesTable>::by_creation_time())
                  .all();
  EnvironmentVariables out;
  for (const auto& row : rows) {
    const common::env_vars::EnvironmentVariable& v = row->value().variable;
    if (!out.emplace(v.name, v.value).second) throw errors::Error("Duplicate environment variable");
  }
  co_return out;
}

runtime::Future<std::optional<PersistedEnvironmentVariable>> delete_row(database::Transaction& tx,
                                                                        common::env_vars::EnvVarName name) {
  if (!database::bootstrap_model::is_system_or_admin(tx)) {
    throw errors::into_error(database::bootstrap_model::unauthorized_error("delete_environment_variable"));
  }
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::environment_variables::EnvironmentVariablesModel::delete");
  database::query::ResolvedQuery query = database::query::ResolvedQuery::new_bounded(
      tx, kGlobal, value_query_from_env_var(name), database::query::QueryPaging::unpaged(), std::nullopt,
      database::bootstrap_model::TableFilter::IncludePrivateSystemTables);
  std::optional<common::document::ResolvedDocument> found = co_await query.expect_at_most_one(tx);
  if (!found) co_return std::nullopt;
  value::ResolvedDocumentId id = found->id();
  (void)common::document::parse_document<PersistedEnvironmentVariable>(std::move(*found));
  common::document::ResolvedDocument removed =
      co_await database::bootstrap_model::SystemMetadataModel(tx, kGlobal).delete_document(id);
  co_return common::document::parse_document<PersistedEnvironmentVariable>(std::move(removed)).into_value();
}

runtime::Future<PreloadedEnvironmentVariables> preload_all(database::Transaction& tx) {
  const common::types::IndexName index_name = ENVIRONMENT_VARIABLES_INDEX_BY_NAME().name();
  common::types::StableIndexName stable = database::bootstrap_model::IndexModel(tx).stable_index_name(
      kGlobal, index_name, database::bootstrap_model::TableFilter::IncludePrivateSystemTables);
  const auto* physical = std::get_if<common::types::StableIndexName::Physical>(&stable.variant());
  if (physical == nullptr) {
    throw errors::Error(fmt::format("Can only preload ranges on physical tables. Failed for index: {} with {}",
                                    index_name.debug_string(), stable.debug_string()));
  }
  database::PreloadedIndexRange range = co_await tx.index().preload_index_range(
      tx.reads(), physical->name, index_name, common::interval::Interval::all());
  co_return PreloadedEnvironmentVariables(std::move(range));
}

}  // namespace

const value::FieldPath& NAME_FIELD() {
  static const value::FieldPath path = builtin_field("name");
  return path;
}

value::TableName EnvironmentVariablesTable::table_name() {
  static const value::TableName name = builtin_table_name("_environment_variables");
  return name;
}

const database::SystemIndex<EnvironmentVariablesTable>& ENVIRONMENT_VARIABLES_INDEX_BY_NAME() {
  static const auto index = database::SystemIndex<EnvironmentVariablesTable>::builtin("by_name", {NAME_FIELD()});
  return index;
}

std::vector<database::SystemIndex<EnvironmentVariablesTable>> EnvironmentVariablesTable::indexes() {
  return {ENVIRONMENT_VARIABLES_INDEX_BY_NAME()};
}

common::query::Query value_query_from_env_var(const common::env_vars::EnvVarName& name) {
  common::query::IndexRange range{
      ENVIRONMENT_VARIABLES_INDEX_BY_NAME().name(),
      {common::query::IndexRangeExpression::eq(NAME_FIELD(), value::QuorvaValue::string(name.as_str()))},
      common::interval::Order::Asc};
  return common::query::Query::index_range(std::move(range));
}

std::optional<common::env_vars::EnvVarValue> PreloadedEnvironmentVariables::get(
    database::Transaction& tx, const common::env_vars::EnvVarName& name) const {
  const common::document::PackedDocument* doc =
      range_.get(tx.reads(), tx.limits(), value::QuorvaValue::string(name.as_str()));
  if (doc == nullptr) return std::nullopt;
  PersistedEnvironmentVariable row =
      common::document::parse_document<PersistedEnvironmentVariable>(*doc).into_value();
  if (row.variable.name != name) throw errors::Error("Invalid environment variable");
  return std::move(row.variable).into_value();
}

runtime::Future<EnvironmentVariables> EnvironmentVariablesModel::get_all() { return read_all(tx_); }

runtime::Future<std::optional<PersistedEnvironmentVariable>> EnvironmentVariablesModel::delete_variable(
    const common::env_vars::EnvVarName& name) {
  return delete_row(tx_, name);
}

runtime::Future<PreloadedEnvironmentVariables> EnvironmentVariablesModel::preload() { return preload_all(tx_); }

}  // namespace quorva::model::environment_variables
