// The client messages as a session receives them, over a whole application: Connect (session id,
// clock skew, the observed-timestamp check), ModifyQuerySet refusals, mutations and actions
// answered and their limits, Authenticate, and client events.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/tests/log_capture.h"
#include "base/text/utf8.h"
#include "sync/tests/sync_worker_fixture.h"

namespace quorva::sync::testing {
namespace {
namespace client_messages_test {

using sync_types::QuerySetVersion;
using sync_types::Timestamp;

sync_types::SessionId session_id(uint8_t n) {
  sync_types::SessionId::Bytes bytes{};
  bytes[15] = n;
  return sync_types::SessionId(bytes);
}

ClientMessage connect(sync_types::SessionId id, std::optional<int64_t> client_ts = std::nullopt,
                      std::optional<Timestamp> max_observed = std::nullopt) {
  return ClientMessage{ClientMessage::Connect{id, 3, "unknown", max_observed, client_ts}};
}

ClientMessage action(uint32_t request_id, std::string_view path) {
  return ClientMessage{ClientMessage::Action{request_id, sync_types::UdfPath::from_str(path),
                                             sync_types::SerializedArgs::from_slice("[{}]"),
                                             std::nullopt}};
}

ClientMessage event(std::string type, std::string body) {
  return ClientMessage{
      ClientMessage::Event{sync_types::ClientEvent{std::move(type), json::parse(body)}}};
}

ClientMessage modify(uint32_t base, uint32_t next) {
  return ClientMessage{
      ClientMessage::ModifyQuerySet{QuerySetVersion(base), QuerySetVersion(next), {}}};
}

// The error a session ended with.
struct Ended {
  std::optional<errors::ErrorCode::Kind> kind;
  std::optional<std::string> tag;
  std::string message;
};
runtime::Future<std::optional<Ended>> ended(Running& running) {
  std::optional<Ended> out;
  try {
    co_await running.finish();
  } catch (const errors::Error& e) {
    const errors::ErrorMetadata* md = errors::find_metadata(e);
    if (md != nullptr) {
      out.emplace(
          Ended{md->code.kind(), std::string(md->short_msg.str()), std::string(md->msg.str())});
    } else {
      out.emplace(Ended{std::nullopt, std::nullopt, e.display()});
    }
  }
  co_return out;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The next message that answers the client: Transitions of the rounds its calls cause, and
// Pings, are passed over.
runtime::Future<ServerMessage> next_response(Session& s, runtime::Runtime& rt) {
  while (true) {
    ServerMessage message = co_await s.next(rt);
    if (!std::holds_alternative<sync_types::Transition>(message.kind) &&
        !std::holds_alternative<sync_types::Ping>(message.kind)) {
      co_return message;
    }
  }
}

double counter(quorva::metrics::CounterVec& m, std::vector<std::string> labels) {
  auto s = m.find(labels);
  return s ? static_cast<double>(s->value.get()) : 0;
}
double histogram_count(quorva::metrics::HistogramVec& m, std::vector<std::string> labels) {
  auto s = m.find(labels);
  return s ? static_cast<double>(s->value.count()) : 0;
}

class ClientMessagesTest : public SyncWorkerFixture {};

TEST_P(ClientMessagesTest, ConnectSetsSessionAndClockSkewOnce) {
  std::vector<sync_types::SessionId> connected;
  Session s =
      Session::make(api_, od_->rt, [&](sync_types::SessionId id) { connected.push_back(id); });
  auto body = [&]() -> runtime::Future<void> {
    Running running(co_await asio::this_coro::executor, *s.worker);
    co_await s.send(rt(), connect(session_id(1), now_ms() + 60'000));
    co_await s.send(rt(), connect(session_id(2), now_ms() - 30'000));
    // A third Connect without a client clock keeps the skew. A query answered means every
    // message before it was handled.
    co_await s.send(rt(), connect(session_id(3)));
    co_await s.send(rt(), add_query(0, 1, "q.js:count"));
    (void)co_await s.next_transition(rt());
    EXPECT_EQ(connected.size(), 1u);
    if (!connected.empty()) {
      EXPECT_EQ(connected[0], session_id(1));
    }
    EXPECT_EQ(s.worker->state().session_id(), session_id(3));
    const std::optional<int64_t> skew = s.worker->client_clock_skew();
    EXPECT_TRUE(skew.has_value());
    if (skew) {
      EXPECT_LE(*skew, -29'000);
      EXPECT_GE(*skew, -31'000);
    }
    s.to_worker.close();
    co_await running.finish();
    // Dropped on the session's own task, where its children run.
    s.worker.reset();
  };
  run(body());
}

TEST_P(ClientMessagesTest, ConnectChecksTheObservedTimestamp) {
  const Timestamp latest =
      run(impl_->latest_timestamp(kHost, application::api::RequestId::from_str("t"))).ts();
  const double violations_before =
      histogram_count(*metrics::SYNC_LINEARIZABILITY_DELAY_SECONDS, {"0"});
  const double connects_before = counter(*metrics::SYNC_CONNECT_TOTAL, {"0", "unknown"});
  struct Case {
    std::string name;
    Timestamp observed;
    bool fails;
  };
  const Case cases[] = {
      {"what the backend has seen", latest, false},
      {"an hour ahead", Timestamp::from_u64(latest.nanos() + 3'600'000'000'000ull), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Session::make(api_, od_->rt);
    auto body = [&]() -> runtime::Future<void> {
      Running running(co_await asio::this_coro::executor, *s.worker);
      co_await s.send(rt(), connect(session_id(1), std::nullopt, c.observed));
      if (!c.fails) {
        co_await s.send(rt(), add_query(0, 1, "q.js:count"));
        (void)co_await s.next_transition(rt());
        s.to_worker.close();
      }
      std::optional<Ended> end = co_await ended(running);
      EXPECT_EQ(end.has_value(), c.fails);
      if (end) {
        EXPECT_FALSE(end->tag.has_value());
        EXPECT_TRUE(end->message.starts_with("Client has observed a timestamp " +
                                             c.observed.debug_string() +
                                             " ahead of the backend latest known timestamp "))
            << end->message;
      }
      // Dropped on the session's own task, where its children run.
      s.worker.reset();
    };
    run(body());
  }
  EXPECT_EQ(histogram_count(*metrics::SYNC_LINEARIZABILITY_DELAY_SECONDS, {"0"}),
            violations_before + 1);
  EXPECT_EQ(counter(*metrics::SYNC_CONNECT_TOTAL, {"0", "unknown"}), connects_before + 1);
}

TEST_P(ClientMessagesTest, ModifyQuerySetRefusalsEndTheSession) {
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> versions;
    std::optional<std::string> tag;
    std::string message;
  };
  const Case cases[] = {
      {{{1, 2}},
       "BaseVersionMismatch",
       "Base version 1 passed up doesn't match the current version 0"},
      {{{0, 1}, {1, 1}},
       std::nullopt,
       "Condition failed: `base_version < new_version` (QuerySetVersion(1) vs QuerySetVersion(1))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Session s = Session::make(api_, od_->rt);
    auto body = [&]() -> runtime::Future<void> {
      Running running(co_await asio::this_coro::executor, *s.worker);
      for (const auto& [base, next] : c.versions) co_await s.send(rt(), modify(base, next));
      std::optional<Ended> end = co_await ended(running);
      EXPECT_TRUE(end.has_value());
      if (end) {
        EXPECT_EQ(end->tag, c.tag);
        EXPECT_EQ(end->message, c.message);
      }
      // Dropped on the session's own task, where its children run.
      s.worker.reset();
    };
    run(body());
  }
}

TEST_P(ClientMessagesTest, MutationsAndActionsAreAnswered) {
  Session s = Session::make(api_, od_->rt);
  auto body = [&]() -> runtime::Future<void> {
    Running running(co_await asio::this_coro::executor, *s.worker);
    // Before Connect: a fresh request id and no mutation identifier.
    co_await s.send(rt(), mutation(1, "q.js:add"));
    ServerMessage first = co_await next_response(s, rt());
    const auto* added = std::get_if<sync_types::MutationResponse>(&first.kind);
    EXPECT_NE(added, nullptr);
    if (added != nullptr) {
      EXPECT_EQ(added->request_id, 1u);
      EXPECT_TRUE(added->ts.has_value());
      const auto* value = std::get_if<sync_types::PackedValue>(&added->result);
      EXPECT_TRUE(value != nullptr && value->as_str() == "\"added\"");
    }

    // A function that throws is answered with its failure and its log lines; the session goes on.
    co_await s.send(rt(), connect(session_id(9)));
    co_await s.send(rt(), mutation(2, "q.js:boom"));
    ServerMessage second = co_await next_response(s, rt());
    const auto* failed = std::get_if<sync_types::MutationResponse>(&second.kind);
    EXPECT_NE(failed, nullptr);
    if (failed != nullptr) {
      EXPECT_EQ(failed->request_id, 2u);
      EXPECT_FALSE(failed->ts.has_value());
      const auto* error = std::get_if<sync_types::ErrorPayload>(&failed->result);
      EXPECT_TRUE(error != nullptr && error->message.find("mutation failed") != std::string::npos);
      EXPECT_EQ(failed->log_lines.lines.size(), 1u);
    }
    // The same request number again in this session: the same request id.
    co_await s.send(rt(), mutation(2, "q.js:add"));
    (void)co_await next_response(s, rt());

    // An action is answered with its own request number (a query called as an action fails).
    co_await s.send(rt(), action(5, "q.js:count"));
    ServerMessage acted = co_await next_response(s, rt());
    const auto* response = std::get_if<sync_types::ActionResponse>(&acted.kind);
    EXPECT_NE(response, nullptr);
    if (response != nullptr) {
      EXPECT_EQ(response->request_id, 5u);
      EXPECT_TRUE(std::holds_alternative<sync_types::ErrorPayload>(response->result));
    }
    s.to_worker.close();
    co_await running.finish();
    // Dropped on the session's own task, where its children run.
    s.worker.reset();
  };
  run(body());

  const auto seen = api_->mutations_seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].identifier.has_value());
  ASSERT_TRUE(seen[1].identifier.has_value());
  EXPECT_EQ(seen[1].identifier->session_id, session_id(9));
  EXPECT_EQ(seen[1].identifier->request_id, 2u);
  EXPECT_EQ(seen[1].request_id,
            application::api::RequestId::new_for_ws_session(session_id(9), 2).to_string());
  EXPECT_EQ(seen[2].request_id, seen[1].request_id);
  EXPECT_NE(seen[0].request_id, seen[1].request_id);
}

// The limits on what one client may have pending: 1000 mutations waiting (the running one not
// counted) and 1000 actions in flight. Past them the session ends at once.
TEST_P(ClientMessagesTest, MutationAndActionLimits) {
  struct Case {
    std::string name;
    bool mutations;
    int accepted;  // messages handled while held, the session still going
    std::string tag;
    std::string message;
  };
  const Case cases[] = {
      {"mutations", true, 1001, "TooManyConcurrentMutations",
       "Too many concurrent mutations. Only up to 1000 pending mutations allowed on a single "
       "websocket."},
      {"actions", false, 1000, "TooManyInflightActionsForSingleClient",
       "Inflight actions overloaded for a single client, max concurrency: 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hold = runtime::AsyncEvent::make();
    (c.mutations ? api_->hold_mutations : api_->hold_actions) = hold;
    api_->mutation_calls = 0;
    api_->action_calls = 0;
    Session s = Session::make(api_, od_->rt);
    auto body = [&]() -> runtime::Future<void> {
      Running running(co_await asio::this_coro::executor, *s.worker);
      for (int i = 0; i < c.accepted; ++i) {
        ClientMessage m = c.mutations ? mutation(i, "q.js:add") : action(i, "q.js:count");
        co_await s.send(rt(), std::move(m));
      }
      // Answered queries show that every message before them was handled, the session going on.
      co_await s.send(rt(), add_query(0, 1, "q.js:count"));
      (void)co_await s.next_transition(rt());
      EXPECT_FALSE(running.task.done());
      ClientMessage over = c.mutations ? mutation(5000, "q.js:add") : action(5000, "q.js:count");
      co_await s.send(rt(), std::move(over));
      std::optional<Ended> end = co_await ended(running);
      EXPECT_TRUE(end.has_value());
      if (end) {
        EXPECT_EQ(end->kind, errors::ErrorCode::Kind::RateLimited);
        EXPECT_EQ(end->tag, c.tag);
        EXPECT_EQ(end->message, c.message);
      }
      hold->set();
      s.worker.reset();
    };
    run(body());
    // Only one mutation ran at a time; every action started.
    if (c.mutations) {
      EXPECT_EQ(api_->mutation_calls, 1);
    } else {
      EXPECT_EQ(api_->action_calls, c.accepted);
    }
    api_->hold_mutations.reset();
    api_->hold_actions.reset();
  }
}

// A mutation's run gets 60 s from the moment it starts: one held past that ends the session with
// the time-out (on the test runtime's clock; the held mutation never reaches the application).
TEST_P(ClientMessagesTest, MutationTimesOutAfterSixtySeconds) {
  auto test_rt = runtime::TestRuntime::make();
  auto hold = runtime::AsyncEvent::make();
  api_->hold_mutations = hold;
  Session s = Session::make(api_, test_rt);
  auto body = [&]() -> runtime::Future<void> {
    Running running(co_await asio::this_coro::executor, *s.worker);
    co_await test_rt->wait(5s);
    co_await s.send(*test_rt, mutation(1, "q.js:add"));
    std::optional<Ended> end = co_await ended(running);
    EXPECT_TRUE(end.has_value());
    if (end) {
      EXPECT_EQ(end->message, "'mutation' timeout after 60s");
    }
    EXPECT_EQ(test_rt->elapsed(), 65s);
    EXPECT_EQ(api_->mutation_calls, 1);
    s.worker.reset();
  };
  test_rt->block_on(body());
  test_rt->run_until_idle();  // the dropped worker's children finish their cancellation
  api_->hold_mutations.reset();
}

TEST_P(ClientMessagesTest, Authenticate) {
  const std::string admin_key =
      broker_.issue_admin_key(common::identity::MemberId{5}, rt().system_time());
  const auto admin = [](std::string key) {
    return sync_types::AuthenticationToken{
        sync_types::AuthenticationToken::Admin{std::move(key), std::nullopt}};
  };
  struct Case {
    std::string name;
    std::vector<std::pair<uint32_t, sync_types::AuthenticationToken>> messages;
    std::optional<std::string> end_tag;  // none: the session goes on
    std::string end_message;
  };
  const Case cases[] = {
      {"an admin key, then none",
       {{0, admin(admin_key)}, {1, {sync_types::AuthenticationToken::None{}}}},
       std::nullopt,
       ""},
      {"a key that is not one", {{0, admin("not-a-key")}}, "BadAdminKey", ""},
      {"a stale base version",
       {{0, admin(admin_key)}, {0, admin(admin_key)}},
       std::nullopt,
       "Condition failed: `self.received_client_version.identity == base_version` "
       "(IdentityVersion(1) vs IdentityVersion(0))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Session::make(api_, od_->rt);
    auto body = [&]() -> runtime::Future<void> {
      Running running(co_await asio::this_coro::executor, *s.worker);
      for (const auto& [base, token] : c.messages) {
        ClientMessage m{ClientMessage::Authenticate{sync_types::IdentityVersion(base), token}};
        co_await s.send(rt(), std::move(m));
      }
      const bool goes_on = !c.end_tag && c.end_message.empty();
      if (goes_on) {
        // The identity change is answered by a Transition at the new identity version.
        sync_types::Transition t = co_await s.next_transition(rt());
        while (t.end_version.identity.value < c.messages.size())
          t = co_await s.next_transition(rt());
        EXPECT_EQ(t.end_version.identity.value, c.messages.size());
        EXPECT_TRUE(std::holds_alternative<Identity::Unknown>(
            std::get<Identity>(s.worker->state().identity(std::chrono::system_clock::now()))
                .variant()));
        s.to_worker.close();
      }
      std::optional<Ended> end = co_await ended(running);
      EXPECT_EQ(end.has_value(), !goes_on);
      if (end && c.end_tag) {
        EXPECT_EQ(end->kind, errors::ErrorCode::Kind::AuthUpdateFailed);
        EXPECT_EQ(end->tag, c.end_tag);
      }
      if (end && !c.end_message.empty()) {
        EXPECT_EQ(end->message, c.end_message);
      }
      // Dropped on the session's own task, where its children run.
      s.worker.reset();
    };
    run(body());
  }
}

TEST_P(ClientMessagesTest, EventsAreLoggedAndMeasured) {
  application::testing::LogCapture logs;
  const double recoveries_before = counter(*metrics::SYNC_NETWORK_RECOVERY_RECONNECT_TOTAL, {"0"});
  const double transits_before =
      histogram_count(*metrics::SYNC_TRANSITION_TRANSIT_TIME_SECONDS, {"0"});
  // A two-byte character straddles the 1 KiB mark of the log line.
  const std::string long_text = std::string(1001, 'x') + "é" + std::string(3000, 'y');
  Session s = Session::make(api_, od_->rt);
  auto body = [&]() -> runtime::Future<void> {
    Running running(co_await asio::this_coro::executor, *s.worker);
    co_await s.send(rt(), event("SomethingNew", "{\"a\": 1}"));
    co_await s.send(rt(), event("ClientReceivedTransition", "\"not a record\""));
    co_await s.send(rt(), event("ClientReceivedTransition",
                                "{\"transitionTransitTime\": 12, "
                                "\"messageLength\": 300}"));
    co_await s.send(rt(), event("NetworkRecoveryReconnect", "{\"timeSavedMs\": 2500}"));
    co_await s.send(rt(), event("Big", "\"" + long_text + "é\""));
    co_await s.send(rt(), add_query(0, 1, "q.js:count"));
    (void)co_await s.next_transition(rt());
    s.to_worker.close();
    co_await running.finish();
    // Dropped on the session's own task, where its children run.
    s.worker.reset();
  };
  run(body());

  const std::vector<std::string> info = logs.messages(log::Level::info);
  const auto has = [&](const std::string& line) {
    return std::find(info.begin(), info.end(), line) != info.end();
  };
  EXPECT_TRUE(has("Event with type SomethingNew: {\"a\":1}"));
  EXPECT_TRUE(has("Network recovery reconnect saved 2.5s of waiting"));
  // The client's own text is cut to 1 KiB in the log line.
  const auto big = std::find_if(info.begin(), info.end(), [](const std::string& line) {
    return line.starts_with("Event with type Big: ");
  });
  ASSERT_NE(big, info.end());
  EXPECT_EQ(big->size(), 1023u);
  EXPECT_TRUE(text::is_valid_utf8(*big));
  EXPECT_EQ(counter(*metrics::SYNC_NETWORK_RECOVERY_RECONNECT_TOTAL, {"0"}), recoveries_before + 1);
  // The malformed transition event is dropped; the good one is measured.
  EXPECT_EQ(histogram_count(*metrics::SYNC_TRANSITION_TRANSIT_TIME_SECONDS, {"0"}),
            transits_before + 1);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ClientMessagesTest, ::testing::Values(Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace client_messages_test
}  // namespace
}  // namespace quorva::sync::testing
