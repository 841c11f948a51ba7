#pragma once
// The application function runner over the real in-process function runner: modules pushed into
// a whole database (SQLite or Postgres), run by a real isolate pool, with an in-memory function
// log and audit log delivery and no Node executor.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "application/application_function_runner/application_function_runner.h"
#include "application/application_function_runner/metrics.h"
#include "application/audit_log_client.h"
#include "errors/testing.h"
#include "function_runner/tests/function_runner_test_util.h"
#include "node_executor/node_actions.h"

namespace quorva::application::application_function_runner::testing {

inline double histogram_count(quorva::metrics::HistogramVec& m, std::vector<std::string> labels) {
  auto s = m.find(labels);
  return s ? static_cast<double>(s->value.count()) : 0;
}
inline double histogram_sum(quorva::metrics::HistogramVec& m, std::vector<std::string> labels) {
  auto s = m.find(labels);
  return s ? s->value.sum() : 0;
}
inline double counter_value(quorva::metrics::CounterVec& m, std::vector<std::string> labels) {
  auto s = m.find(labels);
  return s ? s->value.get() : 0;
}

class DispatchFixture : public function_runner::testing::RunnerFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    function_log_.emplace(od_->rt);
    app_ = make_app_runner();
    runner_->set_action_callbacks(app_);
  }
  void TearDown() override {
    app_.reset();
    RunnerFixture::TearDown();
  }

  std::shared_ptr<ApplicationFunctionRunner> make_app_runner() {
    return ApplicationFunctionRunner::create(
        od_->rt, *od_->db, keybroker::KeyBroker("quorva-test", keybroker::Secret({})), runner_,
        std::make_shared<node_executor::UnavailableNodeActions>(), nullptr, store_, nullptr,
        *function_log_, audit_log_, {}, std::make_shared<cache::QueryCache>());
  }

  common::types::RepeatableTimestamp now() { return od_->db->now_ts_for_reads(); }

  // A query's returned value as compact JSON, or "error: " and the message it failed with.
  static std::string query_value(const QueryRunReturn& r) {
    if (auto* e = std::get_if<errors::JsError>(&r.result)) return "error: " + e->message;
    return json::to_string(std::get<0>(r.result).into_json());
  }

  static common::execution_context::RequestContext request() {
    return common::execution_context::RequestContext{
        common::execution_context::RequestId::from_str("quorva-request"), {}};
  }
  static common::functions::FunctionCaller http_api() {
    return common::functions::FunctionCaller(
        common::functions::FunctionCaller::HttpApi{common::version::ClientVersion{
            common::version::ClientType(common::version::ClientType::Kind::Npm),
            common::version::ClientVersionIdent::Unrecognized{"1.0"}}});
  }
  common::execution_context::ExecutionContext context(
      const common::functions::FunctionCaller& caller) {
    return request().new_execution(*od_->rt, caller);
  }

  std::optional<FunctionExecutionLog> function_log_;
  std::shared_ptr<AuditLogClient> audit_log_ = std::make_shared<InMemoryAuditLogClient>();
  std::shared_ptr<ApplicationFunctionRunner> app_;
};

inline std::string driver_name(const ::testing::TestParamInfo<model::testing::Driver>& info) {
  return info.param == model::testing::Driver::Sqlite ? "Sqlite" : "Postgres";
}

}  // namespace quorva::application::application_function_runner::testing
