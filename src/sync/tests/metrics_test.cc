// The client-reported events read into their typed form (both record forms, the refusals), what
// the client timings and invalidation lags record, and the bound on client-chosen reason labels.
#include "sync/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "errors/testing.h"

namespace quorva::sync::metrics {
namespace {
namespace metrics_test {

double counter(CounterVec& m, std::vector<std::string> labels) {
  auto s = m.find(labels);
  return s ? static_cast<double>(s->value.get()) : 0;
}
double histogram_count(HistogramVec& m, std::vector<std::string> labels) {
  auto s = m.find(labels);
  return s ? static_cast<double>(s->value.count()) : 0;
}
double histogram_sum(HistogramVec& m, std::vector<std::string> labels) {
  auto s = m.find(labels);
  return s ? s->value.sum() : 0;
}

sync_types::ClientEvent event(std::string type, std::string body) {
  return sync_types::ClientEvent{std::move(type), json::parse(body)};
}

TEST(SyncMetrics, TypedClientEvents) {
  const TypedClientEvent transition = TypedClientEvent::try_from(
      event("ClientReceivedTransition", R"({"transitionTransitTime": 12, "messageLength": 3.5,
                                            "other": [1]})"));
  const auto* t = std::get_if<TypedClientEvent::ClientReceivedTransition>(&transition.kind);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->event.transition_transit_time, 12.0);
  EXPECT_EQ(t->event.message_length, 3.5);

  const TypedClientEvent recovery =
      TypedClientEvent::try_from(event("NetworkRecoveryReconnect", "[12]"));
  EXPECT_EQ(std::get<TypedClientEvent::NetworkRecoveryReconnect>(recovery.kind).event.time_saved_ms,
            12.0);

  const TypedClientEvent connect = TypedClientEvent::try_from(
      event("ClientConnect",
            R"([{"name": "clientConstructed", "startTime": 1}, [{"webSocketOpen": null}, 2.5]])"));
  const auto& marks = std::get<TypedClientEvent::ClientConnect>(connect.kind).marks;
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[1].name, ClientMarkName::WebSocketOpen);
  EXPECT_EQ(marks[1].start_time, 2.5);

  struct Refused {
    std::string type;
    std::string body;
    std::string message;  // the start of the error text
  };
  const Refused refused[] = {
      {"clientconnect", "[]", "Unknown ClientEvent type"},
      {"ClientConnect", "{}", "Client marks JSON is not an array"},
      {"ClientConnect", R"([{"name": {"webSocketOpen": 1}, "startTime": 1}])", "invalid type"},
      {"ClientConnect", R"([{"name": {"webSocketOpen": null, "x": null}, "startTime": 1}])",
       "invalid length"},
      {"ClientConnect", R"([{"name": "elsewhere", "startTime": 1}])",
       "unknown variant `elsewhere`"},
      {"ClientConnect", R"([{"name": 3, "startTime": 1}])",
       "invalid type: integer `3`, expected string or map"},
      {"ClientConnect", R"([{"name": "webSocketOpen"}])", "missing field `startTime`"},
      {"ClientReceivedTransition", R"({"transitionTransitTime": 1})",
       "missing field `messageLength`"},
      {"NetworkRecoveryReconnect", R"("x")",
       "invalid type: string \"x\", expected struct NetworkRecoveryReconnectEvent"},
  };
  for (const Refused& r : refused) {
    const auto caught = errors::testing::catch_error(
        [&] { (void)TypedClientEvent::try_from(event(r.type, r.body)); });
    EXPECT_TRUE(caught.message.starts_with(r.message)) << r.body << ": " << caught.message;
    EXPECT_FALSE(caught.tag.has_value());
  }
}

TEST(SyncMetrics, ClientTimingsAndLags) {
  const uint64_t p = 71;
  const std::vector<std::string> labels{"71"};
  log_client_connect_timings(p, {});
  EXPECT_EQ(counter(*SYNC_CLIENT_METRICS_INCOMPLETE_TOTAL, labels), 1);
  // The later of two marks with one name counts.
  log_client_connect_timings(p, {{ClientMarkName::ClientConstructed, 1000},
                                 {ClientMarkName::ClientConstructed, 2000},
                                 {ClientMarkName::WebSocketOpen, 2500},
                                 {ClientMarkName::FirstMessageReceived, 4000}});
  EXPECT_EQ(counter(*SYNC_CLIENT_METRICS_INCOMPLETE_TOTAL, labels), 1);
  EXPECT_DOUBLE_EQ(histogram_sum(*SYNC_CLIENT_CONSTRUCT_TO_FIRST_MESSAGE_SECONDS, labels), 2.0);
  EXPECT_DOUBLE_EQ(histogram_sum(*SYNC_CLIENT_CONSTRUCT_TO_WEBSOCKET_OPENED_SECONDS, labels), 0.5);

  log_client_transition(p, 1000, 99999);
  EXPECT_EQ(histogram_count(*SYNC_TRANSITION_BYTES_PER_SECOND, labels), 0);
  log_client_transition(p, 1000, 100000);
  EXPECT_EQ(histogram_count(*SYNC_TRANSITION_BYTES_PER_SECOND, labels), 1);
  EXPECT_EQ(histogram_count(*SYNC_TRANSITION_TRANSIT_TIME_SECONDS, labels), 2);

  log_query_invalidated(p, sync_types::Timestamp::from_u64(1'000'000'000),
                        sync_types::Timestamp::from_u64(3'500'000'001));
  EXPECT_DOUBLE_EQ(histogram_sum(*SYNC_QUERY_INVALIDATION_LAG_SECONDS, labels), 2.500000001);
  // A write later than the rerun is a negative lag, which the registry's buckets do not hold.
  log_query_invalidated(p, sync_types::Timestamp::from_u64(3'500'000'000),
                        sync_types::Timestamp::from_u64(1'000'000'000));
  EXPECT_EQ(histogram_count(*SYNC_QUERY_INVALIDATION_LAG_SECONDS, labels), 1);
  log_query_invalidated(p, std::nullopt, sync_types::Timestamp::from_u64(1));
  EXPECT_EQ(counter(*SYNC_QUERY_INVALIDATION_LAG_UNKNOWN_TOTAL, labels), 1);

  log_network_recovery_reconnect(p, 12);
  EXPECT_DOUBLE_EQ(histogram_sum(*SYNC_NETWORK_RECOVERY_TIME_SAVED_SECONDS, labels), 0.012);

  sync_types::ClientMessage authenticate{sync_types::ClientMessage::Authenticate{}};
  { quorva::metrics::StatusTimer t = handle_message_timer(p, authenticate); }
  EXPECT_EQ(histogram_count(*SYNC_HANDLE_MESSAGE_SECONDS, {"error", "71", "Authenticate"}), 1);
}

TEST(SyncMetrics, ReasonLabelsAreBounded) {
  const std::string long_reason(100, 'r');
  EXPECT_EQ(connect_reason_label(long_reason), std::string(64, 'r'));
  // A character cut at the 64th byte is dropped whole.
  EXPECT_EQ(connect_reason_label(std::string(63, 'a') + "\xC3\xA9"), std::string(63, 'a'));
  log_connect(9, "unknown", 2);
  EXPECT_EQ(counter(*SYNC_CONNECT_TOTAL, {"9", "unknown"}), 1);
  for (int i = 0; i < 100; ++i) log_connect(9, "reason " + std::to_string(i), 0);
  EXPECT_GT(counter(*SYNC_CONNECT_TOTAL, {"9", "other"}), 30);
  EXPECT_EQ(counter(*SYNC_CONNECT_TOTAL, {"9", "reason 99"}), 0);
  // Reasons seen before the bound keep their own series.
  log_connect(9, "unknown", 0);
  EXPECT_EQ(counter(*SYNC_CONNECT_TOTAL, {"9", "unknown"}), 2);
}

}  // namespace metrics_test
}  // namespace
}  // namespace quorva::sync::metrics
