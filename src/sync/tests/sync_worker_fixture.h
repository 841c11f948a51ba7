#pragma once
// What the sync worker tests share: a session driven through its two channels as the endpoint
// drives it, over a whole application (SQLite, real isolates with test modules), through a facade
// that can make query runs fail and hold mutations and actions back.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "application/api/application_api.h"
#include "application/function_runs.h"
#include "application/tests/application_fixture.h"
#include "errors/error_chain.h"
#include "errors/testing.h"
#include "runtime/testing.h"
#include "sync/metrics.h"
#include "sync/worker.h"

namespace quorva::sync::testing {

namespace asio = boost::asio;
using application::api::ApplicationApi;
using application::api::ApplicationApiImpl;
using common::identity::Identity;
using isolate::testing::export_fn;
using isolate::testing::module;
using model::testing::Driver;
using sync_types::ClientMessage;
using sync_types::ServerMessage;
using namespace std::chrono_literals;

inline const common::http::ResolvedHostname kHost{"quorva-test",
                                                  common::http::RequestDestination::QuorvaCloud};

inline ClientMessage add_query(uint32_t base_version, uint32_t query_id, std::string_view path) {
  sync_types::Query query{sync_types::QueryId(query_id), sync_types::UdfPath::from_str(path),
                          sync_types::SerializedArgs::from_slice("[{}]"), std::nullopt,
                          std::nullopt};
  std::vector<sync_types::QuerySetModification> modifications;
  modifications.push_back(
      sync_types::QuerySetModification{sync_types::QuerySetModification::Add{std::move(query)}});
  return ClientMessage{ClientMessage::ModifyQuerySet{sync_types::QuerySetVersion(base_version),
                                                     sync_types::QuerySetVersion(base_version + 1),
                                                     std::move(modifications)}};
}

inline sync_types::QuerySetModification add_mod(uint32_t query_id, std::string_view path) {
  return sync_types::QuerySetModification{sync_types::QuerySetModification::Add{sync_types::Query{
      sync_types::QueryId(query_id), sync_types::UdfPath::from_str(path),
      sync_types::SerializedArgs::from_slice("[{}]"), std::nullopt, std::nullopt}}};
}
inline sync_types::QuerySetModification remove_mod(uint32_t query_id) {
  return sync_types::QuerySetModification{
      sync_types::QuerySetModification::Remove{sync_types::QueryId(query_id)}};
}
inline ClientMessage modify(uint32_t base_version,
                            std::vector<sync_types::QuerySetModification> mods) {
  return ClientMessage{ClientMessage::ModifyQuerySet{sync_types::QuerySetVersion(base_version),
                                                     sync_types::QuerySetVersion(base_version + 1),
                                                     std::move(mods)}};
}

inline ClientMessage mutation(uint32_t request_id, std::string_view path) {
  return ClientMessage{ClientMessage::Mutation{request_id, sync_types::UdfPath::from_str(path),
                                               sync_types::SerializedArgs::from_slice("[{}]"),
                                               std::nullopt}};
}

// The values of the QueryUpdated modifications of a Transition, by query id.
inline std::map<uint32_t, std::string> updated_values(const sync_types::Transition& transition) {
  std::map<uint32_t, std::string> values;
  for (const sync_types::StateModification& m : transition.modifications) {
    if (const auto* updated = std::get_if<sync_types::QueryUpdated>(&m.kind)) {
      values[updated->query_id.value] = std::string(updated->value.as_str());
    }
  }
  return values;
}

// One session: the endpoint's ends of the two channels and the worker between them.
struct Session {
  ClientMessageSender to_worker;
  SingleFlightReceiver from_worker;
  std::unique_ptr<SyncWorker> worker;
  // The MutationResponses met while looking for Transitions.
  std::vector<sync_types::MutationResponse> responses;

  static Session make(
      application::api::ApplicationApiPtr api, runtime::RuntimePtr rt,
      OnConnect on_connect = [](sync_types::SessionId) {},
      std::shared_ptr<SubscriptionReconnectRateLimiter> limiter = nullptr) {
    auto [to_worker, client_messages] = client_message_channel();
    auto [outgoing, from_worker] = measurable_unbounded_channel();
    SyncWorkerConfig config{common::version::ClientVersion::unknown(), std::move(limiter), false};
    auto worker = std::make_unique<SyncWorker>(std::move(api), std::move(rt), kHost,
                                               common::execution_context::RequestMetadata{},
                                               std::move(config), std::move(client_messages),
                                               std::move(outgoing), std::move(on_connect), 0);
    return Session{std::move(to_worker), std::move(from_worker), std::move(worker), {}};
  }

  runtime::Future<void> send(runtime::Runtime& rt, ClientMessage message) {
    ReceivedClientMessage item{std::move(message), rt.monotonic_now()};
    std::optional<ReceivedClientMessage> refused = co_await to_worker.send(std::move(item), 16);
    EXPECT_FALSE(refused.has_value());
  }

  // The next message the worker queued, within `limit`.
  runtime::Future<ServerMessage> next(runtime::Runtime& rt, runtime::Duration limit = 20s) {
    runtime::Future<std::optional<QueuedMessage>> wait = from_worker.next();
    std::optional<QueuedMessage> message =
        co_await runtime::with_timeout(rt, "next server message", limit, std::move(wait));
    if (!message) throw errors::Error("the worker's outgoing channel ended");
    co_return std::move(message->first);
  }

  // Transitions up to the first whose updated values satisfy `done`.
  template <typename Done>
  runtime::Future<std::vector<sync_types::Transition>> transitions_until(runtime::Runtime& rt,
                                                                         Done done) {
    std::vector<sync_types::Transition> seen;
    while (true) {
      sync_types::Transition t = co_await next_transition(rt);
      const bool last = done(updated_values(t));
      seen.push_back(std::move(t));
      if (last) co_return seen;
    }
  }

  // What is queued now holds no modification.
  runtime::Future<void> expect_no_modifications(runtime::Runtime& rt) {
    while (true) {
      std::optional<ServerMessage> message;
      try {
        message.emplace(co_await next(rt, 50ms));
      } catch (const errors::Error&) {
        co_return;
      }
      if (auto* t = std::get_if<sync_types::Transition>(&message->kind)) {
        EXPECT_TRUE(t->modifications.empty());
      }
    }
  }

  // The next Transition; MutationResponses met on the way are kept in `responses`.
  runtime::Future<sync_types::Transition> next_transition(runtime::Runtime& rt) {
    while (true) {
      ServerMessage message = co_await next(rt);
      if (auto* t = std::get_if<sync_types::Transition>(&message.kind)) co_return std::move(*t);
      if (auto* r = std::get_if<sync_types::MutationResponse>(&message.kind)) {
        responses.push_back(std::move(*r));
      } else if (!std::holds_alternative<sync_types::Ping>(message.kind)) {
        throw errors::Error("unexpected " + std::string(message.type_name()));
      }
    }
  }
};

// Runs the worker's `go` beside the test's own coroutine on the same task.
struct Running {
  std::shared_ptr<LoopWake> wake = std::make_shared<LoopWake>();
  ChildTask<void> task;

  bool finished = false;

  Running(const asio::any_io_executor& ex, SyncWorker& worker) : task(ex, worker.go(), wake) {}

  // Waits for `go` to end and rethrows what it ended with.
  runtime::Future<void> finish() {
    while (!task.done()) co_await wake->wait();
    finished = true;
    task.take();
  }
};

// Runs `body` beside the session's worker. When the body fails, the worker is ended and waited
// for before the failure goes up, so that nothing of the session is left running.
template <typename Body>
runtime::Future<void> with_worker(Session& s, Body& body) {
  Running running(co_await asio::this_coro::executor, *s.worker);
  std::exception_ptr failure;
  try {
    co_await body(running);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!running.finished) {
    s.to_worker.close();
    try {
      co_await running.finish();
    } catch (...) {
    }
  }
  std::rethrow_exception(failure);
}

// The facade of a whole application, through which a test can make query runs fail.
class FlakyApi final : public ApplicationApi {
  using ResolvedHostname = common::http::ResolvedHostname;

 public:
  explicit FlakyApi(std::shared_ptr<ApplicationApiImpl> inner) : inner_(std::move(inner)) {}
  // The next query runs fail with these before they reach the application.
  void fail_next(errors::ErrorMetadata failure) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(failure));
  }
  std::atomic<int> query_runs{0};
  // Query runs fail with a recoverable subscription-stream failure.
  std::atomic<bool> recoverable_failures{false};
  // While set, mutations and actions wait for the event before they reach the application.
  std::shared_ptr<runtime::AsyncEvent> hold_mutations;
  std::shared_ptr<runtime::AsyncEvent> hold_actions;
  // Mutations and actions that reached this facade (held ones included).
  std::atomic<int> mutation_calls{0};
  std::atomic<int> action_calls{0};
  // The request id and mutation identifier of every mutation that reached this facade.
  struct MutationSeen {
    std::string request_id;
    std::optional<model::session_requests::types::SessionRequestIdentifier> identifier;
  };
  std::vector<MutationSeen> mutations_seen() const {
    std::lock_guard lock(mu_);
    return mutations_seen_;
  }

  runtime::Future<Identity> authenticate(const ResolvedHostname& host,
                                         application::api::RequestContext request,
                                         sync_types::AuthenticationToken token) override {
    return inner_->authenticate(host, std::move(request), std::move(token));
  }
  runtime::Future<application::RedactedQueryReturn> execute_public_query(
      const ResolvedHostname& host, application::api::RequestContext request, Identity identity,
      application::api::ExportPath path, sync_types::SerializedArgs args,
      application::api::FunctionCaller caller, application::api::QueryTimestamp ts,
      std::optional<std::string> journal, std::optional<uint8_t> run_reason) override {
    ++query_runs;
    if (recoverable_failures) {
      throw errors::Error(application::api::RecoverableSubscriptionStreamFailure{});
    }
    {
      std::lock_guard lock(mu_);
      if (!failures_.empty()) {
        errors::Error failure(std::move(failures_.front()));
        failures_.pop_front();
        throw failure;
      }
    }
    return inner_->execute_public_query(host, std::move(request), std::move(identity),
                                        std::move(path), std::move(args), std::move(caller), ts,
                                        std::move(journal), run_reason);
  }
  runtime::Future<application::RedactedQueryReturn> execute_admin_query(
      const ResolvedHostname& host, application::api::RequestContext request, Identity identity,
      application::api::CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args,
      application::api::FunctionCaller caller, application::api::QueryTimestamp ts,
      std::optional<std::string> journal, std::optional<uint8_t> run_reason) override {
    return inner_->execute_admin_query(host, std::move(request), std::move(identity),
                                       std::move(path), std::move(args), std::move(caller), ts,
                                       std::move(journal), run_reason);
  }
  runtime::Future<application::api::MutationOutcome> execute_public_mutation(
      const ResolvedHostname& host, application::api::RequestContext request, Identity identity,
      application::api::ExportPath path, sync_types::SerializedArgs args,
      application::api::FunctionCaller caller,
      std::optional<model::session_requests::types::SessionRequestIdentifier> id,
      std::optional<uint64_t> queue_length) override {
    ++mutation_calls;
    {
      std::lock_guard lock(mu_);
      mutations_seen_.push_back(MutationSeen{request.request_id.to_string(), id});
    }
    if (std::shared_ptr<runtime::AsyncEvent> hold = hold_mutations) co_await hold->wait();
    application::api::MutationOutcome outcome = co_await inner_->execute_public_mutation(
        host, std::move(request), std::move(identity), std::move(path), std::move(args),
        std::move(caller), std::move(id), queue_length);
    co_return outcome;
  }
  runtime::Future<application::api::MutationOutcome> execute_admin_mutation(
      const ResolvedHostname& host, application::api::RequestContext request, Identity identity,
      application::api::CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args,
      application::api::FunctionCaller caller,
      std::optional<model::session_requests::types::SessionRequestIdentifier> id,
      std::optional<uint64_t> queue_length) override {
    return inner_->execute_admin_mutation(host, std::move(request), std::move(identity),
                                          std::move(path), std::move(args), std::move(caller),
                                          std::move(id), queue_length);
  }
  runtime::Future<application::api::ActionOutcome> execute_public_action(
      const ResolvedHostname& host, application::api::RequestContext request, Identity identity,
      application::api::ExportPath path, sync_types::SerializedArgs args,
      application::api::FunctionCaller caller) override {
    ++action_calls;
    if (std::shared_ptr<runtime::AsyncEvent> hold = hold_actions) co_await hold->wait();
    application::api::ActionOutcome outcome =
        co_await inner_->execute_public_action(host, std::move(request), std::move(identity),
                                               std::move(path), std::move(args), std::move(caller));
    co_return outcome;
  }
  runtime::Future<application::api::ActionOutcome> execute_admin_action(
      const ResolvedHostname& host, application::api::RequestContext request, Identity identity,
      application::api::CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args,
      application::api::FunctionCaller caller) override {
    return inner_->execute_admin_action(host, std::move(request), std::move(identity),
                                        std::move(path), std::move(args), std::move(caller));
  }
  runtime::Future<void> execute_http_action(const ResolvedHostname& host,
                                            application::api::RequestContext request,
                                            udf::HttpActionRequest http_request, Identity identity,
                                            application::api::FunctionCaller caller,
                                            udf::HttpActionResponseStreamer streamer) override {
    return inner_->execute_http_action(host, std::move(request), std::move(http_request),
                                       std::move(identity), std::move(caller), std::move(streamer));
  }
  runtime::Future<application::api::FunctionOutcome> execute_any_function(
      const ResolvedHostname& host, application::api::RequestContext request, Identity identity,
      application::api::CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args,
      application::api::FunctionCaller caller) override {
    return inner_->execute_any_function(host, std::move(request), std::move(identity),
                                        std::move(path), std::move(args), std::move(caller));
  }
  runtime::Future<common::types::RepeatableTimestamp> latest_timestamp(
      const ResolvedHostname& host, application::api::RequestId request_id) override {
    return inner_->latest_timestamp(host, std::move(request_id));
  }
  runtime::Future<application::api::ComponentId> check_store_file_authorization(
      const ResolvedHostname& host, application::api::RequestId request_id, std::string token,
      runtime::Duration validity) override {
    return inner_->check_store_file_authorization(host, std::move(request_id), std::move(token),
                                                  validity);
  }
  runtime::Future<value::DeveloperDocumentId> store_file(
      const ResolvedHostname& host, application::api::RequestId request_id, std::string origin,
      application::api::ComponentId component, std::optional<uint64_t> content_length,
      std::optional<std::string> content_type, std::optional<value::Sha256Digest> expected_sha256,
      storage::ByteStreamPtr body) override {
    return inner_->store_file(host, std::move(request_id), std::move(origin), component,
                              content_length, std::move(content_type), expected_sha256,
                              std::move(body));
  }
  runtime::Future<file_storage::FileStream> get_file_range(
      const ResolvedHostname& host, application::api::RequestId request_id, std::string origin,
      application::api::ComponentId component, model::file_storage::types::FileStorageId storage_id,
      file_storage::FileRange range) override {
    return inner_->get_file_range(host, std::move(request_id), std::move(origin), component,
                                  std::move(storage_id), range);
  }
  runtime::Future<file_storage::FileStream> get_file(
      const ResolvedHostname& host, application::api::RequestId request_id, std::string origin,
      application::api::ComponentId component,
      model::file_storage::types::FileStorageId storage_id) override {
    return inner_->get_file(host, std::move(request_id), std::move(origin), component,
                            std::move(storage_id));
  }
  std::unique_ptr<application::api::SubscriptionClient> subscription_client() override {
    return inner_->subscription_client();
  }
  uint64_t partition_id() override { return inner_->partition_id(); }

 private:
  std::shared_ptr<ApplicationApiImpl> inner_;
  mutable std::mutex mu_;
  std::vector<MutationSeen> mutations_seen_;
  std::deque<errors::ErrorMetadata> failures_;
};

class SyncWorkerFixture : public application::testing::ApplicationFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    push({module("q.js",
                 "import { call } from './syscalls';\n" +
                     export_fn("count", "query",
                               "const p = await call('1.0/queryPage', { query: { source: { type: "
                               "'FullTableScan', tableName: 'notes', order: 'asc' }, operators: "
                               "[] }, pageSize: 100 }); return p.page.length;") +
                     export_fn("any", "query",
                               "const p = await call('1.0/queryPage', { query: { source: { type: "
                               "'FullTableScan', tableName: 'notes', order: 'asc' }, operators: "
                               "[] }, pageSize: 100 }); return p.page.length > 0;") +
                     export_fn("who", "query",
                               "const u = await call('1.0/getUserIdentity', {}); const p = "
                               "await call('1.0/queryPage', { query: { source: { type: "
                               "'FullTableScan', tableName: 'notes', order: 'asc' }, operators: "
                               "[] }, pageSize: 100 }); return (u === null ? 'nobody' : "
                               "u.subject) + ':' + p.page.length;") +
                     export_fn("add", "mutation",
                               "await call('1.0/insert', { table: 'notes', value: {} }); "
                               "return 'added';") +
                     export_fn("boom", "mutation",
                               "console.log('going'); throw new Error('mutation failed');"))});
    set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
    impl_ = std::make_shared<ApplicationApiImpl>(
        run(application::Application::create(inputs(storages()))));
    api_ = std::make_shared<FlakyApi>(impl_);
  }
  void TearDown() override {
    api_.reset();
    if (impl_) {
      try {
        run(impl_->application().shutdown());
      } catch (const errors::Error&) {
      }
    }
    impl_.reset();
    ApplicationFixture::TearDown();
  }

  // A mutation run outside the session, as another client's would be.
  runtime::Future<void> add_note() {
    application::api::RequestContext request{application::api::RequestId::from_str("m"), {}};
    common::functions::FunctionCaller caller(
        common::functions::FunctionCaller::HttpApi{common::version::ClientVersion::unknown()});
    application::api::MutationOutcome outcome =
        co_await impl_->execute_public_mutation(kHost, std::move(request), Identity::unknown(),
                                                application::api::ExportPath::from_str("q.js:add"),
                                                sync_types::SerializedArgs::from_slice("[{}]"),
                                                std::move(caller), std::nullopt, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<application::RedactedMutationReturn>(outcome));
  }

  runtime::Runtime& rt() { return *od_->rt; }

  std::shared_ptr<ApplicationApiImpl> impl_;
  std::shared_ptr<FlakyApi> api_;
};

}  // namespace quorva::sync::testing
