#pragma once
// What every sink kind shares to choose, cut and judge what it sends: the filter that admits
// events by topic and format version, the two batch builders, the egress-report test and the
// classification of one delivery attempt.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "common/http/fetch_client.h"
#include "events/log_streaming.h"
#include "log_streaming/sinks/failure.h"
#include "model/log_sinks/types.h"

namespace quorva::log_streaming {

using events::log_streaming::LogEvent;
using events::log_streaming::LogEventFormatVersion;
using events::log_streaming::LogTopic;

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
// message for a request without a response). The body is never read; the outcome is released.
std::optional<SinkEgressFailure> classify_sink_response(FetchOutcome outcome);

}  // namespace quorva::log_streaming
