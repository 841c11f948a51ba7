#pragma once
// `_backend_state`: the singleton table that says whether the deployment runs or is paused.
//
// The table has only the indexes every table has and no virtual table. Server start-up writes
// its one row right after creating the table; the operation that sets the user stop state
// replaces the whole row (never patches it); nothing deletes it.
#include <memory>
#include <optional>
#include <vector>

#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "model/backend_state/types.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::backend_state {

struct BackendStateTable {
  using Metadata = PersistedBackendState;
  // "_backend_state".
  static value::TableName table_name();
  static std::vector<database::SystemIndex<BackendStateTable>> indexes() { return {}; }
};

// Reads the row inside the caller's transaction. Made afresh for each use; holds the
// transaction for its lifetime and no other state.
class BackendStateModel {
 public:
  explicit BackendStateModel(database::Transaction& tx) : tx_(tx) {}

  // The one row of the global namespace, read through `by_id` (the whole range joins the read
  // set, so a later change of the row conflicts). Fails with "Index {} not present in {}" when
  // the table is missing, "expected at most 1 document from index {}, got {}" for more than one
  // row, "Backend must have a state." for none, and with the conversion error of a bad row.
  runtime::Future<std::shared_ptr<const common::document::ParsedDocument<PersistedBackendState>>>
  get_backend_state();
  // Succeeds while the row says running; BadRequest "BackendIsNotRunning" ("Cannot perform this
  // operation when the backend is not running") while paused; `get_backend_state`'s errors.
  runtime::Future<void> bail_if_not_running();
  // Sets the row's `usage_limit` field, keeping `system` and `user`. Writes nothing and answers
  // none when it already holds `state`; otherwise replaces the row and answers the previous
  // value.
  runtime::Future<std::optional<UsageLimitStopState>> set_usage_limit_stop_state(
      UsageLimitStopState state);

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::backend_state
