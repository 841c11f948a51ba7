#include "model/deployment_audit_log/events.h"

// g++ 12 misreads the coroutine frames' own operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>
#include <utility>

#include "common/identity/app_client_id.h"
#include "common/identity/identity.h"
#include "common/query/query.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/query/mod.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "model/builtin.h"
#include "model/deployment_audit_log/deployment_audit_log.h"

namespace quorva::model::deployment_audit_log {
namespace {

int64_t stored_id(uint64_t id) {
  if (id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    throw errors::Error("out of range integral type conversion attempted");
  }
  return static_cast<int64_t>(id);
}

}  // namespace

runtime::Future<std::vector<value::ResolvedDocumentId>> DeploymentAuditLogModel::insert(
    std::vector<DeploymentAuditLogEvent> events, RequestMetadata request) {
  return insert_with_member_override(std::move(events), std::nullopt, std::move(request));
}

runtime::Future<std::vector<value::ResolvedDocumentId>>
DeploymentAuditLogModel::insert_with_member_override(std::vector<DeploymentAuditLogEvent> events,
                                                     std::optional<uint64_t> member_override,
                                                     RequestMetadata request) {
  const common::identity::Identity& identity = tx_.identity();
  const auto* admin = std::get_if<common::identity::Identity::InstanceAdmin>(&identity.variant());
  if (admin == nullptr &&
      !std::holds_alternative<common::identity::Identity::System>(identity.variant())) {
    throw errors::into_error(
        database::bootstrap_model::unauthorized_error("insert_deployment_audit_log_event"));
  }
  std::optional<int64_t> member_id;
  std::optional<int64_t> token_id;
  if (member_override.has_value()) {
    member_id = stored_id(*member_override);
  } else if (admin != nullptr) {
    if (const auto* member = std::get_if<common::identity::AdminIdentityPrincipal::Member>(
            &admin->admin.principal.who)) {
      member_id = stored_id(member->id.value);
    }
  }
  if (admin != nullptr && admin->admin.token_id.has_value()) {
    token_id = stored_id(*admin->admin.token_id);
  }
  const std::optional<std::string> app_client_id = common::identity::app_client_id(identity);

  std::vector<value::ResolvedDocumentId> ids;
  ids.reserve(events.size());
  database::bootstrap_model::SystemMetadataModel model(tx_, value::TableNamespace::global());
  for (const DeploymentAuditLogEvent& event : events) {
    value::QuorvaObject entry = event.into_audit_log_object(
        member_id, token_id, app_client_id, request.client_ip, request.client_user_agent);
    ids.push_back(co_await model.insert_metadata(DeploymentAuditLogsTable::table_name(),
                                                 std::move(entry)));
  }
  co_return ids;
}

runtime::Future<DeploymentAuditLogPage> DeploymentAuditLogModel::list_events_from_time(
    uint64_t from_ms, std::optional<DeploymentAuditLogEventKind> kind, uint64_t max_entries,
    std::optional<common::query::Cursor> cursor) {
  namespace q = common::query;
  const value::QuorvaValue bound = value::QuorvaValue::float64(static_cast<double>(from_ms));
  std::vector<q::IndexRangeExpression> range;
  common::types::IndexName index = database::SystemIndex<DeploymentAuditLogsTable>::by_creation_time().name();
  if (kind.has_value()) {
    index = DEPLOYMENT_AUDIT_LOG_BY_ACTION_AND_CREATION_TIME().name();
    range.push_back(
        q::IndexRangeExpression::eq(ACTION_FIELD(), value::QuorvaValue::string(action_name(*kind))));
  }
  range.push_back(
      q::IndexRangeExpression::gte(common::document::CREATION_TIME_FIELD_PATH(), bound));
  database::query::ResolvedQuery query = database::query::ResolvedQuery::new_bounded(
      tx_, value::TableNamespace::global(),
      q::Query::index_range(q::IndexRange{std::move(index), std::move(range), q::Order::Asc}),
      database::query::QueryPaging::from_cursor(std::move(cursor)), std::nullopt,
      database::query::TableFilter::IncludePrivateSystemTables);
  DeploymentAuditLogPage page;
  bool exhausted = false;
  while (page.entries.size() < max_entries) {
    std::optional<common::document::ResolvedDocument> doc =
        co_await query.next(tx_, max_entries - page.entries.size());
    if (!doc.has_value()) {
      exhausted = true;
      break;
    }
    page.entries.push_back(DeploymentAuditLogEntry::from_document(std::move(*doc)));
  }
  if (!exhausted) page.cursor = query.cursor();
  co_return page;
}

}  // namespace quorva::model::deployment_audit_log
