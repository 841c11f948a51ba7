// The sync worker driven through its two channels as the endpoint drives it, over a whole
// application (SQLite, real isolates with test modules): subscriptions and their Transitions,
// rounds paced by the transitions waiting to be sent, queries that come back temporarily
// unavailable, failing re-authentication, and the identity and path checks. The loop's timing
// (pings, the ends of the session) runs on the test runtime.
#include "sync/worker.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "application/api/application_api.h"
#include "application/function_runs.h"
#include "application/tests/application_fixture.h"
#include "errors/error_chain.h"
#include "errors/testing.h"
#include "runtime/testing.h"
#include "sync/metrics.h"

namespace quorva::sync {
namespace {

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

const common::http::ResolvedHostname kHost{"quorva-test",
                                           common::http::RequestDestination::QuorvaCloud};

ClientMessage add_query(uint32_t base_version, uint32_t query_id, std::string_view path) {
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

ClientMessage mutation(uint32_t request_id, std::string_view path) {
  return ClientMessage{ClientMessage::Mutation{request_id, sync_types::UdfPath::from_str(path),
                                               sync_types::SerializedArgs::from_slice("[{}]"),
                                               std::nullopt}};
}

// The values of the QueryUpdated modifications of a Transition, by query id.
std::map<uint32_t, std::string> updated_values(const sync_types::Transition& transition) {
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

  Running(const asio::any_io_executor& ex, SyncWorker& worker) : task(ex, worker.go(), wake) {}

  bool finished = false;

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
  // Query runs that fail with FeatureTemporarilyUnavailable before they reach the application.
  std::atomic<int> unavailable_queries{0};
  std::atomic<int> query_runs{0};
  // Query runs fail with a recoverable subscription-stream failure.
  std::atomic<bool> recoverable_failures{false};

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
    if (unavailable_queries > 0) {
      --unavailable_queries;
      throw errors::Error(errors::ErrorMetadata::feature_temporarily_unavailable(
          "SearchIndexesUnavailable", "Search indexes are not ready yet"));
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
    return inner_->execute_public_mutation(host, std::move(request), std::move(identity),
                                           std::move(path), std::move(args), std::move(caller),
                                           std::move(id), queue_length);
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
    return inner_->execute_public_action(host, std::move(request), std::move(identity),
                                         std::move(path), std::move(args), std::move(caller));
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
};

class SyncWorkerTest : public application::testing::ApplicationFixture {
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
                     export_fn("add", "mutation",
                               "await call('1.0/insert', { table: 'notes', value: {} }); "
                               "return 'added';"))});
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

TEST_P(SyncWorkerTest, SubscribeMutateAndUnchangedResults) {
  Session s = Session::make(api_, od_->rt);
  auto body = [&](Running& running) -> runtime::Future<void> {
    co_await s.send(rt(), add_query(0, 1, "q.js:count"));
    sync_types::Transition first = co_await s.next_transition(rt());
    EXPECT_EQ(first.start_version.query_set.value, 0u);
    EXPECT_EQ(first.end_version.query_set.value, 1u);
    EXPECT_EQ(updated_values(first), (std::map<uint32_t, std::string>{{1, "0.0"}}));

    // A mutation of the session: its response, then the Transition with the new value at a
    // timestamp at or past the commit.
    co_await s.send(rt(), mutation(7, "q.js:add"));
    std::vector<sync_types::Transition> mutated =
        co_await s.transitions_until(rt(), [](const auto& values) { return values.contains(1); });
    EXPECT_EQ(mutated.front().start_version, first.end_version);
    EXPECT_EQ(updated_values(mutated.back()), (std::map<uint32_t, std::string>{{1, "1.0"}}));
    while (s.responses.empty()) {
      ServerMessage message = co_await s.next(rt());
      if (auto* r = std::get_if<sync_types::MutationResponse>(&message.kind)) {
        s.responses.push_back(std::move(*r));
      }
    }
    EXPECT_EQ(s.responses.front().request_id, 7u);
    EXPECT_TRUE(s.responses.front().ts.has_value());
    if (s.responses.front().ts) {
      EXPECT_GE(mutated.back().end_version.ts, *s.responses.front().ts);
    }

    // A second query whose result stays the same when notes are added: after the next write its
    // re-run sends nothing for it. (A write can take more than one round to be answered: the
    // mutation's response and the invalidation each ask for one; rounds with no change send
    // Transitions without modifications.)
    co_await s.send(rt(), add_query(1, 2, "q.js:any"));
    std::vector<sync_types::Transition> added =
        co_await s.transitions_until(rt(), [](const auto& values) { return values.contains(2); });
    EXPECT_EQ(updated_values(added.back()), (std::map<uint32_t, std::string>{{2, "true"}}));
    co_await s.send(rt(), mutation(8, "q.js:add"));
    std::vector<sync_types::Transition> after =
        co_await s.transitions_until(rt(), [](const auto& values) { return values.contains(1); });
    EXPECT_EQ(updated_values(after.back()), (std::map<uint32_t, std::string>{{1, "2.0"}}));
    for (const sync_types::Transition& t : after) EXPECT_FALSE(updated_values(t).contains(2));
    co_await rt().wait(300ms);
    co_await s.expect_no_modifications(rt());

    s.to_worker.close();
    co_await running.finish();
  };
  run(with_worker(s, body));
}

TEST_P(SyncWorkerTest, OneRoundForInvalidationsWhileTransitionsWait) {
  Session s = Session::make(api_, od_->rt);
  const double rounds_before = [] {
    auto series = metrics::SYNC_UPDATE_QUERIES_SECONDS->find({"success", "0"});
    return series ? static_cast<double>(series->value.count()) : 0.0;
  }();
  auto rounds = [&] {
    auto series = metrics::SYNC_UPDATE_QUERIES_SECONDS->find({"success", "0"});
    return (series ? static_cast<double>(series->value.count()) : 0.0) - rounds_before;
  };
  auto body = [&](Running& running) -> runtime::Future<void> {
    // Two Transitions that nobody reads.
    co_await s.send(rt(), add_query(0, 1, "q.js:count"));
    co_await s.send(rt(), add_query(1, 2, "q.js:any"));
    for (int i = 0; i < 1000 && rounds() < 2; ++i) co_await rt().wait(10ms);
    EXPECT_EQ(rounds(), 2);

    // Two writes invalidate both queries; with two Transitions waiting no round starts.
    co_await add_note();
    co_await add_note();
    co_await rt().wait(500ms);
    EXPECT_EQ(rounds(), 2);
    EXPECT_TRUE(s.worker->update_scheduled());

    // Taking one makes room: one round answers both writes.
    sync_types::Transition first = co_await s.next_transition(rt());
    EXPECT_EQ(updated_values(first), (std::map<uint32_t, std::string>{{1, "0.0"}}));
    sync_types::Transition second = co_await s.next_transition(rt());
    EXPECT_EQ(updated_values(second), (std::map<uint32_t, std::string>{{2, "false"}}));
    sync_types::Transition third = co_await s.next_transition(rt());
    EXPECT_EQ(updated_values(third), (std::map<uint32_t, std::string>{{1, "2.0"}, {2, "true"}}));
    co_await rt().wait(300ms);
    EXPECT_EQ(rounds(), 3);
    EXPECT_FALSE(s.worker->update_scheduled());

    s.to_worker.close();
    co_await running.finish();
  };
  run(with_worker(s, body));
}

TEST_P(SyncWorkerTest, SyncedQueryTemporarilyUnavailableWaitsForTheRetry) {
  Session s = Session::make(api_, od_->rt);
  auto body = [&](Running& running) -> runtime::Future<void> {
    co_await s.send(rt(), add_query(0, 1, "q.js:count"));
    sync_types::Transition first = co_await s.next_transition(rt());
    EXPECT_EQ(updated_values(first), (std::map<uint32_t, std::string>{{1, "0.0"}}));

    // The re-run after a write comes back unavailable: the Transition leaves the query out and
    // the session goes on, the query waiting for the retry instead of an invalidation.
    api_->unavailable_queries = 1;
    co_await add_note();
    sync_types::Transition skipped = co_await s.next_transition(rt());
    EXPECT_TRUE(skipped.modifications.empty());
    EXPECT_TRUE(s.worker->state().queries().at(sync_types::QueryId(1)).awaiting_retry);

    // A later write does not fail the session either; the retry runs the query again.
    co_await add_note();
    sync_types::Transition retried = co_await s.next_transition(rt());
    EXPECT_EQ(updated_values(retried), (std::map<uint32_t, std::string>{{1, "2.0"}}));
    EXPECT_FALSE(s.worker->state().queries().at(sync_types::QueryId(1)).awaiting_retry);

    // Watched again: the next write is seen through its subscription.
    co_await add_note();
    sync_types::Transition watched = co_await s.next_transition(rt());
    EXPECT_EQ(updated_values(watched), (std::map<uint32_t, std::string>{{1, "3.0"}}));

    s.to_worker.close();
    co_await running.finish();
  };
  run(with_worker(s, body));
}

TEST_P(SyncWorkerTest, FailedReauthenticationEndsWithAuthUpdateFailed) {
  Session s = Session::make(api_, od_->rt);
  auto body = [&](Running& running) -> runtime::Future<void> {
    ClientMessage authenticate{ClientMessage::Authenticate{
        sync_types::IdentityVersion(0),
        sync_types::AuthenticationToken{sync_types::AuthenticationToken::User{"not-a-token"}}}};
    co_await s.send(rt(), std::move(authenticate));
    std::optional<errors::Error> ended;
    try {
      co_await running.finish();
    } catch (const errors::Error& e) {
      ended.emplace(e);
    }
    EXPECT_TRUE(ended.has_value());
    if (ended) {
      const errors::ErrorMetadata* md = errors::find_metadata(*ended);
      EXPECT_TRUE(md != nullptr && md->code.kind() == errors::ErrorCode::Kind::AuthUpdateFailed)
          << ended->display();
    }
  };
  run(with_worker(s, body));
}

// A recoverable subscription-stream failure ends the run with that error, after the connection
// was held until the reconnect limiter admits it, the client acts, or the client goes.
TEST_P(SyncWorkerTest, RecoverableFailureHoldsTheConnection) {
  auto outcomes = [](std::string_view outcome) {
    auto series = metrics::SYNC_SUBSCRIPTION_RECONNECT_DELAY_TOTAL->find({std::string(outcome)});
    return series ? series->value.get() : 0;
  };
  auto affected = [] {
    return metrics::SYNC_SUBSCRIPTION_RECONNECT_AFFECTED_QUERY_SET_TOTAL->value().count();
  };
  // What the client does while the connection is held.
  enum class Then { Nothing, EventThenModify, Close };
  struct Case {
    std::string name;
    bool limiter;
    bool partition_closed;  // another session took the partition's rate first
    bool fail_first_round;  // the failure hits the round of a query-set change not yet answered
    Then then;
    std::string outcome;  // empty: none recorded
  };
  const std::vector<Case> cases = {
      {"no limiter", false, false, false, Then::Nothing, ""},
      {"admitted", true, false, false, Then::Nothing, "admitted"},
      {"query set change outstanding", true, true, true, Then::Nothing, "client_activity"},
      {"event ignored, then a change", true, true, false, Then::EventThenModify, "client_activity"},
      {"client gone", true, true, false, Then::Close, "browser_closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_->recoverable_failures = false;
    std::shared_ptr<SubscriptionReconnectRateLimiter> limiter;
    if (c.limiter) limiter = std::make_shared<SubscriptionReconnectRateLimiter>(1.0);
    if (c.partition_closed) {
      // Admitted at once, it keeps the partition closed for 1000 s.
      (void)limiter->reserve(0, 1000, rt().monotonic_now());
    }
    Session s = Session::make(
        api_, od_->rt, [](sync_types::SessionId) {}, limiter);
    const auto outcome_before = c.outcome.empty() ? 0 : outcomes(c.outcome);
    const auto affected_before = affected();
    auto body = [&](Running& running) -> runtime::Future<void> {
      if (c.fail_first_round) {
        api_->recoverable_failures = true;
        co_await s.send(rt(), add_query(0, 1, "q.js:count"));
      } else {
        co_await s.send(rt(), add_query(0, 1, "q.js:count"));
        (void)co_await s.next_transition(rt());
        api_->recoverable_failures = true;
        co_await add_note();
      }
      // The run has failed once the affected query set is recorded; the connection may still be
      // held.
      for (int i = 0; i < 1000 && affected() == affected_before; ++i) co_await rt().wait(10ms);
      co_await rt().wait(100ms);
      if (c.then == Then::EventThenModify) {
        ClientMessage event{
            ClientMessage::Event{sync_types::ClientEvent{"Unknown", json::Value()}}};
        co_await s.send(rt(), std::move(event));
        co_await rt().wait(100ms);
        EXPECT_FALSE(running.task.done());
        co_await s.send(rt(), add_query(1, 2, "q.js:any"));
      } else if (c.then == Then::Close) {
        EXPECT_FALSE(running.task.done());
        s.to_worker.close();
      }
      std::optional<errors::Error> ended;
      try {
        co_await running.finish();
      } catch (const errors::Error& e) {
        ended.emplace(e);
      }
      EXPECT_TRUE(ended && application::api::is_recoverable_subscription_stream_failure(*ended));
    };
    run(with_worker(s, body));
    EXPECT_EQ(affected(), affected_before + 1);
    if (!c.outcome.empty()) {
      EXPECT_EQ(outcomes(c.outcome), outcome_before + 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SyncWorkerTest, ::testing::Values(Driver::Sqlite),
                         model::testing::driver_test_name);

// ---- without an application

TEST(SyncWorkerIdentity, AuthenticationUpdateError) {
  struct Case {
    errors::ErrorMetadata failure;
    bool becomes_auth_update_failed;
  };
  const std::vector<Case> cases = {
      {errors::ErrorMetadata::forbidden("NoAccess", "not yours"), true},
      {errors::ErrorMetadata::unauthenticated("BadToken", "bad token"), true},
      {errors::ErrorMetadata::bad_request("Malformed", "malformed"), true},
      {errors::ErrorMetadata::overloaded("Busy", "try later"), false},
  };
  for (const Case& c : cases) {
    const std::string tag(c.failure.short_msg.str());
    const std::string message(c.failure.msg.str());
    const errors::Error out = SyncWorker::authentication_update_error(errors::Error(c.failure));
    const errors::ErrorMetadata* md = errors::find_metadata(out);
    ASSERT_NE(md, nullptr) << tag;
    EXPECT_EQ(md->code.kind() == errors::ErrorCode::Kind::AuthUpdateFailed,
              c.becomes_auth_update_failed)
        << tag;
    EXPECT_EQ(md->short_msg.str(), tag);
    EXPECT_EQ(md->msg.str(), message);
  }
  // Without metadata: unchanged.
  EXPECT_EQ(SyncWorker::authentication_update_error(errors::Error("boom")).display(), "boom");
}

TEST(SyncWorkerIdentity, ParseAdminComponentPath) {
  const Identity user(Identity::User{common::identity::UserIdentity{
      std::make_shared<const sync_types::UserIdentityAttributes>()}});
  const sync_types::UdfPath path = sync_types::UdfPath::from_str("q:get");
  struct Case {
    std::string component;
    Identity identity;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"", user, true},
      {"", Identity::unknown(), true},
      {"chat", user, false},
      {"chat", Identity::unknown(), false},
      {"chat", Identity::system(), true},
  };
  for (const Case& c : cases) {
    const auto caught = errors::testing::catch_error([&] {
      const auto parsed = SyncWorker::parse_admin_component_path(c.component, path, c.identity);
      EXPECT_EQ(parsed.udf_path.to_string(), "q.js:get");
      EXPECT_EQ(parsed.component.is_root(), c.component.empty());
    });
    EXPECT_EQ(caught.thrown, !c.allowed) << c.component;
    if (caught.thrown) {
      EXPECT_EQ(caught.message,
                "Only admin or system users can call functions on non-root components directly");
    }
  }
  // A path that does not parse fails with the parser's error.
  EXPECT_TRUE(errors::testing::catch_error([&] {
                (void)SyncWorker::parse_admin_component_path("a//b", path, Identity::system());
              }).thrown);
}

// The loop's timing on the test runtime. No client message arrives, so the application is
// never called: the facade is only held.
class SyncWorkerLoopTest : public SyncWorkerTest {};

TEST_P(SyncWorkerLoopTest, PingsEveryFifteenSecondsAndRunsNoRound) {
  auto test_rt = runtime::TestRuntime::make();
  Session s = Session::make(api_, test_rt);
  auto body = [&](Running& running) -> runtime::Future<void> {
    for (int i = 1; i <= 3; ++i) {
      ServerMessage message = co_await s.next(*test_rt, 60s);
      EXPECT_TRUE(std::holds_alternative<sync_types::Ping>(message.kind)) << message.type_name();
      EXPECT_EQ(test_rt->elapsed(), i * kSyncPingInterval);
    }
    EXPECT_FALSE(s.worker->update_scheduled());
    // The client going away ends the run with success.
    s.to_worker.close();
    co_await running.finish();
    EXPECT_EQ(test_rt->elapsed(), 3 * kSyncPingInterval);
  };
  test_rt->block_on(with_worker(s, body));
}

TEST_P(SyncWorkerLoopTest, EndsOnceTheSendLoopIsGone) {
  auto test_rt = runtime::TestRuntime::make();
  Session s = Session::make(api_, test_rt);
  auto body = [&](Running& running) -> runtime::Future<void> {
    co_await test_rt->wait(1s);
    // Dropping the receiving end wakes the worker, which ends at once instead of waking on every
    // poll until its next Ping fails.
    { SingleFlightReceiver gone = std::move(s.from_worker); }
    co_await running.finish();
    EXPECT_EQ(test_rt->elapsed(), 1s);
  };
  test_rt->block_on(with_worker(s, body));
}

TEST_P(SyncWorkerLoopTest, DroppedBeforeConnectRecordsConnectError) {
  auto errors_recorded = [] {
    auto series = metrics::SYNC_CONNECT_SECONDS->find({"error", "0"});
    return series ? series->value.count() : 0;
  };
  const auto before = errors_recorded();
  bool called = false;
  {
    Session s = Session::make(api_, runtime::TestRuntime::make(),
                              [&](sync_types::SessionId) { called = true; });
  }
  EXPECT_EQ(errors_recorded(), before + 1);
  EXPECT_FALSE(called);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SyncWorkerLoopTest, ::testing::Values(Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace
}  // namespace quorva::sync
