#pragma once
// The in-process function runner over a whole database (SQLite or Postgres) with pushed modules
// in a local directory store: runs go through `run_function` exactly as dispatch makes them.
#include <gtest/gtest.h>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error_metadata.h"
#include "function_runner/in_process_function_runner.h"
#include "isolate/environment/udf/tests/udf_test_fixture.h"
#include "keybroker/broker.h"

namespace quorva::function_runner::testing {

// Callbacks that no query or mutation calls: every operation fails. Tests override the ones they
// serve.
class UnusedActionCallbacks : public udf::ActionCallbacks {
 public:
  using Identity = common::identity::Identity;
  runtime::Future<udf::FunctionResult> execute_query(
      Identity, common::components::PublicFunctionPath, sync_types::SerializedArgs,
      common::execution_context::ExecutionContext) override {
    throw errors::Error("not used");
  }
  runtime::Future<udf::FunctionResult> execute_mutation(
      Identity, common::components::PublicFunctionPath, sync_types::SerializedArgs,
      common::execution_context::ExecutionContext) override {
    throw errors::Error("not used");
  }
  runtime::Future<udf::FunctionResult> execute_action(
      Identity, common::components::PublicFunctionPath, sync_types::SerializedArgs,
      common::execution_context::ExecutionContext) override {
    throw errors::Error("not used");
  }
  runtime::Future<std::optional<std::string>> storage_get_url(
      Identity, common::components::ComponentId,
      model::file_storage::types::FileStorageId) override {
    throw errors::Error("not used");
  }
  runtime::Future<void> storage_delete(Identity, common::components::ComponentId,
                                       model::file_storage::types::FileStorageId) override {
    throw errors::Error("not used");
  }
  runtime::Future<std::optional<udf::ComponentFileEntry>> storage_get_file_entry(
      Identity, common::components::ComponentId,
      model::file_storage::types::FileStorageId) override {
    throw errors::Error("not used");
  }
  runtime::Future<value::DeveloperDocumentId> storage_store_file_entry(
      Identity, common::components::ComponentId,
      model::file_storage::types::FileStorageEntry) override {
    throw errors::Error("not used");
  }
  runtime::Future<value::DeveloperDocumentId> schedule_job(
      Identity, common::components::ComponentId,
      common::components::CanonicalizedComponentFunctionPath, sync_types::SerializedArgs,
      runtime::UnixTimestamp, common::execution_context::ExecutionContext) override {
    throw errors::Error("not used");
  }
  runtime::Future<void> cancel_job(Identity, value::DeveloperDocumentId) override {
    throw errors::Error("not used");
  }
  runtime::Future<udf::VectorSearchResponse> vector_search(Identity, json::Value) override {
    throw errors::Error("not used");
  }
  runtime::Future<common::components::CanonicalizedComponentFunctionPath> lookup_function_handle(
      Identity, common::components::FunctionHandle) override {
    throw errors::Error("not used");
  }
  runtime::Future<common::components::FunctionHandle> create_function_handle(
      Identity, common::components::CanonicalizedComponentFunctionPath) override {
    throw errors::Error("not used");
  }
};

class RunnerFixture : public isolate::testing::UdfRunFixture {
 protected:
  void SetUp() override {
    UdfRunFixture::SetUp();
    runner_ = make_runner();
  }
  void TearDown() override {
    if (runner_) {
      auto handles = runner_->core()->isolate_client().worker_handles();
      runner_.reset();
      run(handles->join_all());
    }
    UdfRunFixture::TearDown();
  }

  // The outbound client of the runs' fetches; none by default.
  virtual common::http::FetchClientPtr fetch_client() { return nullptr; }

  std::shared_ptr<InProcessFunctionRunner> make_runner(
      std::optional<isolate::Environments> envs = std::nullopt) {
    keybroker::KeyBroker broker("quorva-test", keybroker::Secret({}));
    return InProcessFunctionRunner::create(
        DeploymentMetadata{"quorva-test", std::nullopt, "s16"}, broker.function_runner_keybroker(),
        "http://127.0.0.1:3210", od_->rt, od_->db->latest_database_snapshot().persistence_reader(),
        DeploymentStorage(store_, store_), *od_->db, fetch_client(), std::move(envs));
  }

  // A call of `path` ("module.js:name") in the root component with one argument object.
  static FunctionMetadata call(std::string_view path, std::string args = "{}") {
    udf::ValidatedPathAndArgs checked{
        common::components::ResolvedComponentFunctionPath{
            common::components::ComponentId::root(),
            sync_types::CanonicalizedUdfPath::from_str(path),
            common::components::ComponentPath::root()},
        sync_types::SerializedArgs::from_slice("[" + args + "]"), std::nullopt, false,
        udf::VisibilityInfo{common::components::ComponentId::root(), false, std::nullopt}};
    return FunctionMetadata{std::move(checked), {}};
  }

  RunFunctionArgs args(common::functions::UdfType kind, common::types::RepeatableTimestamp ts,
                       std::optional<FunctionMetadata> metadata) {
    RunFunctionArgs a(
        kind, common::identity::Identity::system(), ts,
        common::execution_context::ExecutionContext::new_context(
            *od_->rt, common::execution_context::RequestId::new_id(*od_->rt), {},
            common::functions::FunctionCaller(
                common::functions::FunctionCaller::Tester{common::version::ClientVersion{
                    common::version::ClientType(common::version::ClientType::Kind::Npm),
                    common::version::ClientVersionIdent::Unrecognized{"1.0"}}})));
    a.function_metadata = std::move(metadata);
    a.index_timestamps = last_modified_at(ts);
    return a;
  }

  // The in-memory indexes' last-modified map at `ts`, as dispatch hands it over; empty for a
  // timestamp the database cannot take a snapshot at (the runner then reports the error itself).
  std::map<common::types::IndexId, common::types::Timestamp> last_modified_at(
      common::types::RepeatableTimestamp ts) {
    try {
      return od_->db->snapshot(ts).in_memory_indexes_last_modified();
    } catch (const errors::Error&) {
      return {};
    }
  }

  FunctionRunResult run_fn(common::functions::UdfType kind, std::string_view path,
                           std::string fn_args, common::types::RepeatableTimestamp ts,
                           std::vector<common::document::PendingDocumentUpdate> prior = {}) {
    RunFunctionArgs a = args(kind, ts, call(path, std::move(fn_args)));
    a.prior_writes = std::move(prior);
    return run(runner_->run_function(std::move(a)));
  }

  // The returned value as compact internal JSON, or the developer's error message.
  static std::string value_json(const FunctionRunResult& r) {
    const udf::UdfOutcome* o = r.outcome.udf_outcome();
    if (o == nullptr) return "not a query or mutation";
    if (auto* v = std::get_if<udf::PackedResult>(&o->result)) {
      return json::to_string(value::to_internal_json(*v->unpack().as_resolved()));
    }
    return "error: " + std::get<errors::JsError>(o->result).message;
  }

  std::shared_ptr<InProcessFunctionRunner> runner_;
  std::shared_ptr<udf::ActionCallbacks> callbacks_ = std::make_shared<UnusedActionCallbacks>();
};

}  // namespace quorva::function_runner::testing
