#pragma once
// A syscall provider over one real transaction for the tests of the syscall handlers: the phase
// and the component are set by the test, query streams and journals are kept as a run keeps
// them, cursors are sealed by a key broker of a fixed test secret.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "database/query/mod.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "isolate/environment/udf/syscall_provider.h"
#include "keybroker/broker.h"
#include "model/modules/module_model.h"

namespace quorva::isolate::testing {

// The broker of the tests' instance "app".
inline const keybroker::KeyBroker& key_broker_of_tests() {
  static const keybroker::KeyBroker broker("app",
                                           keybroker::Secret::try_from(std::string(64, '5')));
  return broker;
}

class TestSyscallProvider : public DatabaseUdfSyscallProvider {
 public:
  enum class Phase { kUninitialized, kImporting, kExecuting, kTxTaken };

  TestSyscallProvider(runtime::RuntimePtr rt, database::Transaction& tx)
      : rt_(std::move(rt)), tx_(tx) {}

  Phase phase = Phase::kExecuting;
  common::components::ComponentId component_id = common::components::ComponentId::root();
  bool system = false;
  common::query::QueryJournal prev;
  common::query::QueryJournal next;
  bool identity_observed = false;

  const runtime::RuntimePtr& rt() const override { return rt_; }
  common::functions::UdfType udf_type() const override {
    return common::functions::UdfType::Mutation;
  }
  database::Transaction& tx() override {
    switch (phase) {
      case Phase::kUninitialized:
        throw errors::Error("Phase not initialized");
      case Phase::kImporting:
        throw errors::into_error(errors::ErrorMetadata::bad_request(
            "NoDbDuringImport", "Can't use database at import time"));
      case Phase::kTxTaken:
        throw errors::Error("Transaction missing due to concurrent component call");
      case Phase::kExecuting:
        break;
    }
    return tx_;
  }
  common::components::ComponentId component() const override { return component_id; }
  value::TableNamespace table_namespace() const override {
    return model::modules::component_namespace(component_id);
  }
  bool is_system() const override { return system; }
  QueryManager& query_manager() override { return queries_; }
  uint32_t start_query(common::query::Query query,
                       database::query::ClientVersionOpt version) override {
    database::Transaction& t = tx();
    return queries_.put_developer(database::query::DeveloperQuery::new_bounded(
        t, table_namespace(), std::move(query), database::query::QueryPaging::unpaged(),
        std::move(version), table_filter()));
  }
  std::optional<std::pair<value::TabletId, value::TableNumber>> lookup_table(
      const value::TableName& table) override {
    auto found =
        tx().table_mapping().namespace_view(table_namespace()).id_and_number_if_exists(table);
    if (!found.has_value()) return std::nullopt;
    return std::make_pair(found->tablet_id, found->table_number);
  }
  const common::query::QueryJournal& prev_journal() const override { return prev; }
  const common::query::QueryJournal& next_journal() const override { return next; }
  void set_next_journal(common::query::QueryJournal journal) override { next = std::move(journal); }
  void emit_audit_log_line(events::audit_log_lines::AuditLogLine) override {}
  std::optional<value::QuorvaValue> component_argument(std::string_view) override {
    return std::nullopt;
  }
  void observe_identity() override { identity_observed = true; }
  void log_async_syscall(std::string_view, runtime::Duration, bool) override {}

  const keybroker::FunctionRunnerKeyBroker* key_broker() const override { return &broker_; }
  std::optional<std::string> default_upload_origin() const override {
    return "http://127.0.0.1:3210";
  }
  runtime::UnixTimestamp unix_timestamp() override {
    if (phase == Phase::kImporting) {
      throw errors::into_error(errors::ErrorMetadata::bad_request(
          "NoDateDuringImport", "Date unsupported at import time"));
    }
    time_observed = true;
    return rt_->unix_timestamp();
  }
  bool time_observed = false;

  std::optional<common::functions::ScheduledJobRef> parent_job;
  std::optional<semver::Version> library_version;
  std::vector<std::string> warnings;
  std::optional<common::functions::ScheduledJobRef> parent_scheduled_job() const override {
    return parent_job;
  }
  std::optional<semver::Version> client_library_version() const override { return library_version; }
  void log_warning(std::string message) override { warnings.push_back(std::move(message)); }

 private:
  keybroker::FunctionRunnerKeyBroker broker_ = key_broker_of_tests().function_runner_keybroker();
  runtime::RuntimePtr rt_;
  database::Transaction& tx_;
  QueryManager queries_;
};

}  // namespace quorva::isolate::testing
