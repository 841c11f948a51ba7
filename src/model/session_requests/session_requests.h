#pragma once
// `_session_requests`: the outcomes of client mutations that carried a (session id, request id)
// pair, kept so that a retried request is answered from its record instead of running twice.
//
// An application table (global namespace only) with one index of its own,
// `by_session_id_and_request_id` [sessionId, requestId] (no `_creationTime` after it). At most one
// row per pair is expected; nothing enforces it, and lookups fail when they meet two.
//
// `SessionRequestModel` is the only way the table is read and written. Both operations are kept
// to the system identity (the mutation runner); a lookup also names the identity of the caller
// whose request is being retried, and gives the stored result only to that same identity.
#include <optional>
#include <utility>
#include <vector>

#include "common/identity/identity.h"
#include "common/identity/inert_identity.h"
#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "model/session_requests/types.h"
#include "sync_types/timestamp.h"
#include "value/field_name.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::session_requests {

using types::SessionRequestIdentifier;
using types::SessionRequestOutcome;
using types::SessionRequestRecord;

struct SessionRequestsTable;

// Field paths and the index (built once).
const value::FieldPath& SESSION_ID_FIELD();
const value::FieldPath& REQUEST_ID_FIELD();
const database::SystemIndex<SessionRequestsTable>& SESSION_REQUESTS_INDEX();

struct SessionRequestsTable {
  using Metadata = SessionRequestRecord;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<SessionRequestsTable>> indexes();
};

class SessionRequestModel {
 public:
  explicit SessionRequestModel(database::Transaction& tx) : tx_(tx) {}

  // Inserts the record's row into the global namespace. Only the system identity may write
  // (Forbidden "SystemIdentityRequired" otherwise).
  runtime::Future<void> record_session_request(SessionRequestRecord record,
                                               const common::identity::Identity& identity);

  // The record of `id` with the commit timestamp of its row, or none. `identity` must be the
  // system identity; `caller` is the identity of the mutation being retried: a record stored for
  // another identity is refused (BadRequest "SessionRequestIdentityMismatch"), never returned.
  // Fails on two rows for the pair, and on a row written by this same transaction.
  runtime::Future<std::optional<std::pair<SessionRequestRecord, sync_types::Timestamp>>>
  get_session_request_record(SessionRequestIdentifier id,
                             const common::identity::Identity& identity,
                             const common::identity::InertIdentity& caller);

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::session_requests
