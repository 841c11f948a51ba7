#pragma once
// The application function runner over a whole database with pushed modules, for the bodies of
// the calls running actions make back into the server. Its runtime reads a wall clock the test
// sets (whole seconds); everything else runs on the production runtime.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "application/application_function_runner/application_function_runner.h"
#include "application/audit_log_client.h"
#include "errors/testing.h"
#include "file_storage/transactional_file_storage.h"
#include "function_runner/tests/function_runner_test_util.h"
#include "model/components/handles/function_handles.h"
#include "node_executor/node_actions.h"
#include "runtime/set_clock.h"

namespace quorva::application::application_function_runner::testing {

// The production runtime with a wall clock of the test's choosing.
using runtime::testing::SetClockRuntime;

inline constexpr std::string_view kOrigin = "http://127.0.0.1:3210";

class CallbacksFixture : public function_runner::testing::RunnerFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    clock_ = std::make_shared<SetClockRuntime>(
        od_->rt, runtime::SystemTime(std::chrono::duration_cast<runtime::SystemTime::duration>(
                     std::chrono::seconds(now_secs()))));
    function_log_.emplace(od_->rt);
    app_ = ApplicationFunctionRunner::create(
        clock_, *od_->db, keybroker::KeyBroker("quorva-test", keybroker::Secret({})), runner_,
        std::make_shared<node_executor::UnavailableNodeActions>(), file_storage_, store_, nullptr,
        *function_log_, std::make_shared<InMemoryAuditLogClient>(), {},
        std::make_shared<cache::QueryCache>());
    runner_->set_action_callbacks(app_);
  }
  void TearDown() override {
    app_.reset();
    RunnerFixture::TearDown();
  }

  // The runner's clock in whole seconds: fixed at set-up, so a second that turns between set-up
  // and a test body does not move the horizon the test computes.
  uint64_t clock_secs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_->system_time().time_since_epoch())
            .count());
  }

  // The real wall clock in whole seconds, rounded down.
  uint64_t now_secs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(od_->rt->system_time().time_since_epoch())
            .count());
  }

  // Records the handles of the queries `names` of `module` in the root component, as a push does.
  void record_handles(std::string_view module, std::vector<std::string> names) {
    model::modules::AnalyzedModule m;
    for (const std::string& name : names) {
      m.functions.push(model::modules::AnalyzedFunction::make(
          sync_types::FunctionName::from_str(name), std::nullopt, common::functions::UdfType::Query,
          model::modules::Visibility::Public, model::modules::ArgsValidator::unvalidated(),
          model::modules::ReturnsValidator::unvalidated()));
    }
    model::modules::AnalyzeResults results;
    results.emplace(sync_types::CanonicalizedModulePath::from_str(module), std::move(m));
    database::Transaction tx = begin();
    run(model::components::FunctionHandlesModel(tx).apply_config_diff(
        common::components::ComponentId::root(), std::move(results)));
    commit(std::move(tx));
  }

  // The same internal id in `_tables`: an id of another table.
  value::DeveloperDocumentId other_table_id(const value::DeveloperDocumentId& id) {
    database::Transaction tx = begin();
    return value::DeveloperDocumentId(tx.table_mapping()
                                          .namespace_view(value::TableNamespace::global())
                                          .id(value::TableName::from_str("_tables"))
                                          .table_number,
                                      id.internal_id());
  }

  std::shared_ptr<SetClockRuntime> clock_;
  std::shared_ptr<file_storage::TransactionalFileStorage> file_storage_ =
      std::make_shared<file_storage::TransactionalFileStorage>(
          file_storage::QuorvaOrigin{std::string(kOrigin)});
  std::optional<FunctionExecutionLog> function_log_;
  std::shared_ptr<ApplicationFunctionRunner> app_;
};

}  // namespace quorva::application::application_function_runner::testing
