#include "model/usage_limits/usage_limits.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/document/resolved_document.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "model/backend_info/backend_info.h"

namespace quorva::model::usage_limits {

namespace {

const value::TableNamespace kGlobal = value::TableNamespace::global();

value::FieldPath builtin_path(std::string_view text) {
  try {
    return value::FieldPath::from_str(text);
  } catch (const errors::Error& e) {
    database::system_table_detail::invalid_builtin(text, e);
  }
}

runtime::Future<std::optional<std::shared_ptr<const UsageLimitDoc>>> get_row(
    database::Transaction& tx, value::ResolvedDocumentId id) {
  auto span =
      common::tracing::Span::enter_with_local_parent("model::usage_limits::UsageLimitsModel::get");
  std::optional<common::document::ResolvedDocument> doc = co_await tx.get(id);
  if (!doc) co_return std::nullopt;
  // The owned parse names the document above the conversion error.
  co_return std::make_shared<const UsageLimitDoc>(
      common::document::parse_document<UsageLimitConfig>(std::move(*doc)));
}

runtime::Future<void> validate_row(database::Transaction& tx, UsageLimitConfig record,
                                   std::optional<value::ResolvedDocumentId> replacing) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::usage_limits::UsageLimitsModel::validate_write");
  record.validate();
  std::vector<value::QuorvaValue> selector{
      value::QuorvaValue::string(to_string(record.metric)),
      value::QuorvaValue::string(to_string(record.window)),
      value::QuorvaValue::string(to_string(record.limit_type)),
  };
  std::optional<database::SystemRecordPtr<UsageLimitsTable>> existing =
      co_await database::query_system(tx, kGlobal, USAGE_LIMITS_INDEX_BY_SELECTOR())
          .eq(selector)
          .unique();
  if (existing && (!replacing || (*existing)->id() != *replacing)) {
    throw errors::Error(duplicate_usage_limit());
  }
  if (record.limit_type == UsageLimitType::Disable) co_return;
  // Warning limits are announced by e-mail, which development deployments never receive.
  auto info = co_await backend_info::BackendInfoModel(tx).get();
  if (info && (*info)->value().deployment_type == common::types::DeploymentType::Dev) {
    throw errors::Error(usage_limit_warning_not_supported());
  }
}

runtime::Future<value::ResolvedDocumentId> create_row(database::Transaction& tx,
                                                      UsageLimitConfig record) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::usage_limits::UsageLimitsModel::create");
  co_await validate_row(tx, record, std::nullopt);
  value::QuorvaObject object = record.to_object();
  co_return co_await database::bootstrap_model::SystemMetadataModel(tx, kGlobal)
      .insert(UsageLimitsTable::table_name(), std::move(object));
}

runtime::Future<void> replace_row(database::Transaction& tx, value::ResolvedDocumentId id,
                                  UsageLimitConfig record) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::usage_limits::UsageLimitsModel::replace");
  auto existing = co_await get_row(tx, id);
  if (!existing) throw errors::Error(usage_limit_not_found());
  co_await validate_row(tx, record, id);
  value::QuorvaObject object = record.to_object();
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx, kGlobal)
      .replace(id, std::move(object));
}

}  // namespace

value::TableName UsageLimitsTable::table_name() {
  static const value::TableName name = value::TableName::from_str("_usage_limits");
  return name;
}

std::vector<database::SystemIndex<UsageLimitsTable>> UsageLimitsTable::indexes() {
  return {USAGE_LIMITS_INDEX_BY_SELECTOR()};
}

const value::FieldPath& USAGE_LIMIT_METRIC_FIELD() {
  static const value::FieldPath p = builtin_path("metric");
  return p;
}
const value::FieldPath& USAGE_LIMIT_WINDOW_FIELD() {
  static const value::FieldPath p = builtin_path("window");
  return p;
}
const value::FieldPath& USAGE_LIMIT_TYPE_FIELD() {
  static const value::FieldPath p = builtin_path("limitType");
  return p;
}

const database::SystemIndex<UsageLimitsTable>& USAGE_LIMITS_INDEX_BY_SELECTOR() {
  static const auto index = database::SystemIndex<UsageLimitsTable>::builtin(
      "by_selector", {USAGE_LIMIT_METRIC_FIELD(), USAGE_LIMIT_WINDOW_FIELD(),
                      USAGE_LIMIT_TYPE_FIELD(), common::document::CREATION_TIME_FIELD_PATH()});
  return index;
}

runtime::Future<std::optional<std::shared_ptr<const UsageLimitDoc>>> UsageLimitsModel::get(
    value::ResolvedDocumentId id) {
  return get_row(tx_, id);
}

runtime::Future<void> UsageLimitsModel::validate_write(
    UsageLimitConfig record, std::optional<value::ResolvedDocumentId> replacing) {
  return validate_row(tx_, record, replacing);
}

runtime::Future<value::ResolvedDocumentId> UsageLimitsModel::create(UsageLimitConfig record) {
  return create_row(tx_, record);
}

runtime::Future<void> UsageLimitsModel::replace(value::ResolvedDocumentId id,
                                                UsageLimitConfig record) {
  return replace_row(tx_, id, record);
}

}  // namespace quorva::model::usage_limits
