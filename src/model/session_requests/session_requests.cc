#include "model/session_requests/session_requests.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <variant>

#include "common/document/parsed_document.h"
#include "common/query/query.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/query/mod.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::model::session_requests {

namespace {

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

value::FieldPath builtin_path(std::string_view text) {
  try {
    return value::FieldPath::from_str(text);
  } catch (const errors::Error& e) {
    fatal(fmt::format("Invalid built-in field {}: {}", text, e.chain()));
  }
}

bool is_system(const common::identity::Identity& identity) {
  return std::holds_alternative<common::identity::Identity::System>(identity.variant());
}

void require_system(const common::identity::Identity& identity, std::string_view operation) {
  if (!is_system(identity)) {
    throw errors::into_error(database::bootstrap_model::unauthorized_error(operation));
  }
}

}  // namespace

const value::FieldPath& SESSION_ID_FIELD() {
  static const value::FieldPath p = builtin_path("sessionId");
  return p;
}
const value::FieldPath& REQUEST_ID_FIELD() {
  static const value::FieldPath p = builtin_path("requestId");
  return p;
}
const database::SystemIndex<SessionRequestsTable>& SESSION_REQUESTS_INDEX() {
  static const auto i = database::SystemIndex<SessionRequestsTable>::builtin(
      "by_session_id_and_request_id", {SESSION_ID_FIELD(), REQUEST_ID_FIELD()});
  return i;
}

value::TableName SessionRequestsTable::table_name() {
  static const value::TableName n = [] {
    try {
      return value::TableName::from_str("_session_requests");
    } catch (const errors::Error& e) {
      fatal(e.chain());
    }
  }();
  return n;
}

std::vector<database::SystemIndex<SessionRequestsTable>> SessionRequestsTable::indexes() {
  return {SESSION_REQUESTS_INDEX()};
}

runtime::Future<void> SessionRequestModel::record_session_request(
    SessionRequestRecord record, const common::identity::Identity& identity) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::session_requests::SessionRequestModel::record_session_request");
  require_system(identity, "record_session_request");
  value::QuorvaObject object = record.to_object();
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx_,
                                                                value::TableNamespace::global())
      .insert_metadata(SessionRequestsTable::table_name(), std::move(object));
}

runtime::Future<std::optional<std::pair<SessionRequestRecord, sync_types::Timestamp>>>
SessionRequestModel::get_session_request_record(SessionRequestIdentifier id,
                                                const common::identity::Identity& identity,
                                                const common::identity::InertIdentity& caller) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::session_requests::SessionRequestModel::get_session_request_record");
  require_system(identity, "get_session_request_record");

  common::query::IndexRange range{
      SESSION_REQUESTS_INDEX().name(),
      {
          common::query::IndexRangeExpression::eq(
              SESSION_ID_FIELD(), value::QuorvaValue::string(id.session_id.to_string())),
          common::query::IndexRangeExpression::eq(
              REQUEST_ID_FIELD(), value::QuorvaValue::int64(static_cast<int64_t>(id.request_id))),
      },
      common::query::Order::Asc};
  database::query::ResolvedQuery query = database::query::ResolvedQuery::new_bounded(
      tx_, value::TableNamespace::global(), common::query::Query::index_range(std::move(range)),
      database::query::QueryPaging::unpaged(), std::nullopt,
      database::query::TableFilter::IncludePrivateSystemTables);

  std::optional<database::query::ResolvedDocumentAndTs> first =
      co_await query.next_with_ts(tx_, std::nullopt);
  if (!first.has_value()) co_return std::nullopt;
  std::optional<common::document::ResolvedDocument> second = co_await query.next(tx_, std::nullopt);
  if (second.has_value()) {
    throw errors::Error("Expected at most one session request record.");
  }
  std::optional<sync_types::Timestamp> ts = first->second.committed_ts();
  if (!ts.has_value()) {
    throw errors::Error(
        "Wrote a session request record in the same transaction as the get? Not supported.");
  }
  SessionRequestRecord record =
      common::document::parse_document<SessionRequestRecord>(std::move(first->first)).into_value();
  // A retried request is answered only to the identity that made it: the result may hold
  // another caller's data.
  if (!(record.identity == caller)) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "SessionRequestIdentityMismatch",
        fmt::format("Request {} of this session was made by a different identity; its result "
                    "cannot be returned to this caller.",
                    id.request_id)));
  }
  co_return std::make_pair(std::move(record), *ts);
}

}  // namespace quorva::model::session_requests
