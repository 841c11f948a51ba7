#pragma once
// What every sink kind shares to choose, cut, send and judge what it sends: the filter that admits
// events by topic and format version, the two batch builders, the egress-report test, the
// classification of one delivery attempt and the attempt loop of the HTTP sinks.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "common/http/fetch_client.h"
#include "common/runtime/bounded_channel.h"
#include "events/log_streaming.h"
#include "log_streaming/sinks/failure.h"
#include "model/log_sinks/types.h"
#include "sync_types/backoff.h"

namespace quorva::log_streaming {

using events::log_streaming::LogEvent;
using events::log_streaming::LogEventFormatVersion;
using events::log_streaming::LogTopic;

// The queue of every sink kind that sends to an outside service holds this many inputs.
inline constexpr size_t kRemoteSinkChannelCapacity = 8;

// Events are made once and then shared by every sink that takes them.
using LogEventPtr = std::shared_ptr<const LogEvent>;
using LogEventBatch = std::vector<LogEventPtr>;

// Which events a sink takes.
//  - exceptions only: the error-tracking sinks;
//  - a topic selection: verification always, exceptions never, otherwise the set's topics, or
//    with no set every topic but custom audit.
class SinkFilter {
 public:
  static SinkFilter exceptions_only();
  static SinkFilter topics(std::optional<model::log_sinks::TopicSet> set);
  // Version 2 keeps the set; version 1 always takes the default selection.
  static SinkFilter for_version(LogEventFormatVersion version,
                                std::optional<model::log_sinks::TopicSet> set);

  bool allows(const LogEvent& event) const;
  bool is_exceptions_only() const { return exceptions_only_; }
  const std::optional<model::log_sinks::TopicSet>& topic_set() const { return topics_; }

 private:
  SinkFilter(bool exceptions_only, std::optional<model::log_sinks::TopicSet> topics);
  bool exceptions_only_;
  std::optional<model::log_sinks::TopicSet> topics_;
};

// The admitted events, in order, cut into batches of `batch_size` (at least 1); only the last may
// be shorter. No admitted events give no batches.
std::vector<LogEventBatch> build_event_batches(LogEventBatch events, size_t batch_size,
                                               const SinkFilter& filter);

// Consecutive ranges of `items` that cover them all, in order, each sent as one JSON array: a
// batch's size is 2 plus its items' sizes plus one byte between neighbours. An item joins the
// current batch while it holds fewer than `max_items` and the size stays within `max_bytes`; the
// first item of a batch joins whatever its size.
template <typename T, typename SizeOf>
std::vector<std::span<const T>> build_sized_batches(std::span<const T> items, size_t max_items,
                                                    size_t max_bytes, SizeOf&& size_of) {
  std::vector<std::span<const T>> out;
  size_t start = 0;
  size_t count = 0;
  size_t bytes = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t item = static_cast<size_t>(size_of(items[i]));
    if (count == 0) {
      count = 1;
      bytes = 2 + item;
      continue;
    }
    if (count < max_items && bytes + 1 + item <= max_bytes) {
      ++count;
      bytes += 1 + item;
      continue;
    }
    out.push_back(items.subspan(start, count));
    start = i;
    count = 1;
    bytes = 2 + item;
  }
  if (count > 0) out.push_back(items.subspan(start, count));
  return out;
}

// Whether some event is not a log-stream egress report. Only such batches count as egress, so
// the egress reports never cause egress of their own.
bool batch_has_non_egress_events(std::span<const LogEventPtr> events);

// "401 Unauthorized": the number and its reason phrase ("<unknown status code>" when it has none).
std::string status_text(uint16_t status);

// The outcome of one request: the response, or the error of a request that got none.
using FetchOutcome = std::variant<common::http::HttpResponseStream, errors::Error>;

// Sends the request and returns the response or the transport's error; cancellation still
// propagates.
runtime::Future<FetchOutcome> fetch_outcome(common::http::FetchClient& client,
                                            common::http::HttpRequest request);

// None for a delivered request (below 400, or 600 and above); `Rejected` for a 4xx other than
// 408, 421, 425 and 429; `Transient` otherwise ("endpoint returned {}" for a status, the error's
// message for a request without a response, any URL in it redacted). The body is never read; the
// outcome is released.
std::optional<SinkEgressFailure> classify_sink_response(FetchOutcome outcome);

// Throws "invalid HTTP header value" for a value holding a control character other than tab.
void check_header_value(std::string_view value);

// The one test event of a start-up verification, stamped with the runtime's clock.
LogEvent verification_event(runtime::Runtime& rt);

// How the HTTP sinks send one request until it is delivered.
struct DeliveryAttempts {
  // Attempts at the most; the last failed one gives up at once, without a sleep.
  uint64_t limit = 6;
  // Each attempt's bound (`timeout_name` is the time-out's static description); none leaves it
  // to the client.
  std::optional<runtime::Duration> timeout = std::nullopt;
  std::string_view timeout_name = "log_sink_request";
  // The request of each attempt, made afresh (headers may change per attempt).
  std::function<common::http::HttpRequest()> make_request = nullptr;
  // The bytes of every attempt that got an answer, failed ones included; unset counts nothing.
  std::function<void(uint64_t)> count_egress = nullptr;
  // The warning before a sleep, given the attempt's failure and the delay.
  std::function<void(const SinkEgressFailure&, runtime::Duration)> warn_retry = nullptr;
};

// Sends until an attempt is delivered. A refusal (`Rejected`) ends at once with that failure; a
// transient one sleeps the backoff's next delay and tries again, up to the limit, then fails
// with "gave up after {} attempts, last failure: {}". The backoff is not reset here: the sink
// resets it once a batch is delivered.
runtime::Future<void> send_with_retries(runtime::Runtime& rt, common::http::FetchClient& client,
                                        sync_types::Backoff& backoff, DeliveryAttempts attempts);

// A POST of a JSON body: `headers`, then Content-Type "application/json".
common::http::HttpRequest json_post(const std::string& url, const std::string& body,
                                    common::http::HttpHeaders headers = {});

// The egress count of a sink: its own metric, then the total the egress worker drains.
std::function<void(uint64_t)> egress_counter(void (*metric)(uint64_t),
                                             std::shared_ptr<std::atomic<uint64_t>> total);

// How a sink that posts one JSON body per batch delivers it (Datadog, Axiom, both PostHog kinds).
struct JsonDelivery {
  std::string url;
  // Sent before Content-Type; each value is checked first, and a bad one (a key holding a line
  // feed) fails the batch without any request.
  common::http::HttpHeaders headers = {};
  uint64_t attempts = 6;
  std::function<void(const SinkEgressFailure&, runtime::Duration)> warn_retry = nullptr;
  // Unset for a body that counts no egress (a verification, a batch of egress reports only).
  std::function<void(uint64_t)> count_egress = nullptr;
};

// Posts `body` with `send_with_retries`, the same bytes and headers every attempt.
runtime::Future<void> post_json_with_retries(runtime::Runtime& rt,
                                             common::http::FetchClient& client,
                                             sync_types::Backoff& backoff, std::string body,
                                             JsonDelivery delivery);

// The warning "Failed to send in {sink} sink: {failure}. Waiting {delay} before retrying.".
std::function<void(const SinkEgressFailure&, runtime::Duration)> retry_warning(
    std::string_view target, std::string_view sink);

// Runs one batch's delivery. A failure goes to the reporter (which counts it and warns once per
// run); a delivery resets the backoff and ends the reporter's run. Gives whether it delivered.
runtime::Future<bool> deliver_reporting(runtime::Future<void> delivery,
                                        SinkFailureReporter& reporter,
                                        sync_types::Backoff& backoff);

// The loop of a sink that delivers batch by batch: each input cut by `filter` into batches of
// `batch_size`, each one delivered with `deliver_reporting`, until the queue closes ("Stopping
// {sink_name}. Sender was closed." at WARN).
struct BatchLoop {
  std::string_view target;
  std::string_view sink_name;
  size_t batch_size = 1;
  const SinkFilter* filter = nullptr;
  std::function<runtime::Future<void>(LogEventBatch)> process = nullptr;
  SinkFailureReporter* reporter = nullptr;
  sync_types::Backoff* backoff = nullptr;
};
runtime::Future<void> run_batch_loop(runtime::BoundedReceiver<LogEventBatch>& events,
                                     BatchLoop loop);

}  // namespace quorva::log_streaming
