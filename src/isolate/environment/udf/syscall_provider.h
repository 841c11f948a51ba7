#pragma once
// What the system calls of a query or mutation ask of the run they belong to.
//
// `DatabaseUdfSyscallProvider` is the run's side of every syscall: the transaction under the
// phase rules, the running component and its table filter, the open query streams, the audit log
// lines and the observation marks that the outcome reports. The query and mutation environment
// implements it; the syscall handlers (synchronous ones and the unbatched asynchronous ones) see
// only this interface, so they can be written and tested apart from the run loop.
//
// Everything here runs on the isolate thread of the run, between script turns: no syscall
// handler runs while script code does, so nothing here locks.
//
// The phase rules of the database accessors, in order: "Phase not initialized" (internal) before
// the preload, the component's own error, `BadRequest` "NoDbDuringImport" ("Can't use database
// at import time") while modules are evaluated, and "Transaction missing due to concurrent
// component call" (internal) while a nested call holds the transaction.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/semver/semver.h"
#include "common/components/component_id.h"
#include "common/functions/function_caller.h"
#include "common/functions/udf_type.h"
#include "common/query/cursor.h"
#include "common/runtime/runtime.h"
#include "database/bootstrap_model/index.h"
#include "database/query/mod.h"
#include "database/transaction.h"
#include "events/audit_log_lines.h"
#include "keybroker/broker.h"
#include "sync_types/udf_path.h"
#include "value/table_mapping.h"

namespace quorva::isolate {

// The open query streams of one run by 32-bit id. Ids are handed out by a counter and never
// reused within the run.
class QueryManager {
 public:
  using Query = database::query::DeveloperQuery;

  // Stores `query` under the next id and gives the id.
  uint32_t put_developer(Query query);
  // Stores `query` under `id` (a stream taken out for a read goes back this way).
  void insert_developer(uint32_t id, Query query);
  // Takes the stream of `id` out; none when there is none.
  std::optional<Query> take_developer(uint32_t id);
  // Removes the stream of `id`; whether it was there.
  bool cleanup_developer(uint32_t id);
  size_t size() const { return queries_.size(); }

 private:
  uint32_t next_id_ = 0;
  std::map<uint32_t, Query> queries_;
};

class DatabaseUdfSyscallProvider {
 protected:
  const keybroker::FunctionRunnerKeyBroker& required_key_broker() const {
    if (const auto* broker = key_broker()) return *broker;
    throw errors::Error("Query cursors and upload URLs need the key broker, which this run lacks");
  }

 public:
  virtual ~DatabaseUdfSyscallProvider() = default;

  virtual const runtime::RuntimePtr& rt() const = 0;
  // Query or Mutation.
  virtual common::functions::UdfType udf_type() const = 0;

  // The transaction of a database syscall, under the phase rules above.
  virtual database::Transaction& tx() = 0;
  // The component of the running function (its error when it has none).
  virtual common::components::ComponentId component() const = 0;
  // The tables of the running component: the global namespace for the root app.
  virtual value::TableNamespace table_namespace() const = 0;
  // True when the running function belongs to a system module ("_system/..."): only system
  // functions see the private system tables.
  virtual bool is_system() const = 0;
  database::bootstrap_model::TableFilter table_filter() const {
    return is_system() ? database::bootstrap_model::TableFilter::IncludePrivateSystemTables
                       : database::bootstrap_model::TableFilter::ExcludePrivateSystemTables;
  }

  virtual QueryManager& query_manager() = 0;
  // Starts a query stream over the transaction in the running namespace with the run's table
  // filter; its id.
  virtual uint32_t start_query(common::query::Query query,
                               database::query::ClientVersionOpt version) = 0;
  // The tablet and number of `table` in the running namespace, none when it does not exist;
  // records the table-mapping read.
  virtual std::optional<std::pair<value::TabletId, value::TableNumber>> lookup_table(
      const value::TableName& table) = 0;

  // The journal the request carried, and the one this run leaves (a paginated query's end).
  virtual const common::query::QueryJournal& prev_journal() const = 0;
  virtual void set_next_journal(common::query::QueryJournal journal) = 0;
  // The journal this run has left so far (a run reads one page at most).
  virtual const common::query::QueryJournal& next_journal() const {
    throw errors::Error("The run's query journal is not available here");
  }

  // The key broker's share for functions (cursors, upload authorizations); none when the run was
  // given none.
  virtual const keybroker::FunctionRunnerKeyBroker* key_broker() const { return nullptr; }
  // The texts of query cursors, sealed by the key broker; `decrypt_cursor` refuses a text it did
  // not make with `BadRequest` "InvalidCursor".
  virtual std::string encrypt_cursor(const common::query::Cursor& cursor) {
    return required_key_broker().encrypt_cursor(cursor);
  }
  virtual common::query::Cursor decrypt_cursor(std::string_view text) {
    return required_key_broker().decrypt_cursor(text);
  }
  // The origin of upload URLs while no canonical URL is recorded for the API.
  virtual std::optional<std::string> default_upload_origin() const { return std::nullopt; }
  // The run's clock as `Date` reads it; reading it marks the run as time-dependent
  // (`BadRequest` "NoDateDuringImport" without one).
  virtual runtime::UnixTimestamp unix_timestamp() {
    throw errors::Error("The run's clock is not available here");
  }

  virtual void emit_audit_log_line(events::audit_log_lines::AuditLogLine line) = 0;

  // The value of the running component's argument `name`; the refusals "NoComponentArgs" (the
  // root app) and "NoComponentArgsDuringImport"; none for a name that is not an argument.
  virtual std::optional<value::QuorvaValue> component_argument(std::string_view name) = 0;

  // The running function's own path, which references resolve relative to (none when unknown).
  virtual std::optional<sync_types::UdfPath> udf_path() const { return std::nullopt; }

  // The scheduled job whose run this is (none for any other run).
  virtual std::optional<common::functions::ScheduledJobRef> parent_scheduled_job() const {
    return std::nullopt;
  }
  // The server library version the running function's code was built with (none when unknown).
  virtual std::optional<semver::Version> client_library_version() const { return std::nullopt; }
  // Adds a warning to the run's log lines.
  virtual void log_warning(std::string message) {
    throw errors::Error("The run's log lines are not available here: " + message);
  }

  // Where the request came from, as audit log entries record it (none when unknown).
  virtual std::optional<std::string> client_ip() const { return std::nullopt; }
  virtual std::optional<std::string> client_user_agent() const { return std::nullopt; }

  // Marks read by the run's outcome.
  virtual void observe_identity() = 0;

  // The answers of "1.0/getTransactionMetrics", "1.0/getRequestMetadata" (mutations only),
  // "1.0/getFunctionMetadata" and "1.0/getDeploymentMetadata", as JSON text.
  virtual std::string tx_metrics() {
    throw errors::Error("Transaction metrics are not available here");
  }
  virtual std::string request_metadata() {
    throw errors::Error("Request metadata is not available here");
  }
  virtual std::string function_metadata() {
    throw errors::Error("Function metadata is not available here");
  }
  virtual std::string deployment_metadata() {
    throw errors::Error("Deployment metadata is not available here");
  }

  // "1.0/runUdf": another query or mutation run inside this run's transaction; its answer.
  virtual runtime::Future<std::string> run_udf(json::Value) {
    throw errors::Error("Nested function calls are not available here");
  }

  // Counts one batch of asynchronous syscalls in the run's syscall trace.
  virtual void log_async_syscall(std::string_view name, runtime::Duration duration,
                                 bool success) = 0;
};

}  // namespace quorva::isolate
