// g++ 12 warns falsely that a moved std::optional<std::set> may be uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "log_streaming/sinks/utils.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quorva::log_streaming {

SinkFilter::SinkFilter(bool exceptions_only, std::optional<model::log_sinks::TopicSet> topics)
    : exceptions_only_(exceptions_only), topics_(std::move(topics)) {}

SinkFilter SinkFilter::exceptions_only() { return SinkFilter(true, std::nullopt); }

SinkFilter SinkFilter::topics(std::optional<model::log_sinks::TopicSet> set) {
  return SinkFilter(false, std::move(set));
}

SinkFilter SinkFilter::for_version(LogEventFormatVersion version,
                                   std::optional<model::log_sinks::TopicSet> set) {
  if (version == LogEventFormatVersion::V2) return topics(std::move(set));
  return topics(std::nullopt);
}

bool SinkFilter::allows(const LogEvent& event) const {
  const LogTopic t = event.topic();
  if (exceptions_only_) return t == LogTopic::Exception;
  if (t == LogTopic::Verification) return true;
  if (t == LogTopic::Exception) return false;
  if (!topics_) return t != LogTopic::CustomAudit;
  return topics_->contains(t);
}

std::vector<LogEventBatch> build_event_batches(LogEventBatch events, size_t batch_size,
                                               const SinkFilter& filter) {
  if (batch_size == 0) throw errors::Error("Condition failed: `batch_size > 0`");
  std::vector<LogEventBatch> out;
  for (LogEventPtr& event : events) {
    if (!filter.allows(*event)) continue;
    if (out.empty() || out.back().size() == batch_size) {
      out.emplace_back();
      out.back().reserve(std::min(batch_size, events.size()));
    }
    out.back().push_back(std::move(event));
  }
  return out;
}

bool batch_has_non_egress_events(std::span<const LogEventPtr> events) {
  return std::any_of(events.begin(), events.end(), [](const LogEventPtr& e) {
    return e->topic() != LogTopic::LogStreamEgress;
  });
}

std::string status_text(uint16_t status) {
  namespace http = boost::beast::http;
  std::string_view reason;
  // Statuses Beast's table lacks.
  if (status == 418) {
    reason = "I'm a teapot";
  } else if (status == 425) {
    reason = "Too Early";
  } else if (status != 599 && http::int_to_status(status) != http::status::unknown) {
    // (599 is a code of Beast's own, not a registered status.)
    reason = http::obsolete_reason(http::int_to_status(status));
  } else {
    reason = "<unknown status code>";
  }
  return fmt::format("{} {}", status, reason);
}

runtime::Future<FetchOutcome> fetch_outcome(common::http::FetchClient& client,
                                            common::http::HttpRequest request) {
  try {
    common::http::HttpResponseStream response =
        co_await client.fetch(common::http::HttpRequestStream::from(std::move(request)));
    co_return FetchOutcome(std::move(response));
  } catch (const errors::Error& e) {
    co_return FetchOutcome(e);
  }
}

std::optional<SinkEgressFailure> classify_sink_response(FetchOutcome outcome) {
  if (auto* error = std::get_if<errors::Error>(&outcome)) {
    return SinkEgressFailure::transient(error->display());
  }
  const uint16_t status = std::get<common::http::HttpResponseStream>(outcome).status;
  if (status >= 400 && status <= 499) {
    if (status == 408 || status == 421 || status == 425 || status == 429) {
      return SinkEgressFailure::transient(fmt::format("endpoint returned {}", status_text(status)));
    }
    return SinkEgressFailure::rejected(status);
  }
  if (status >= 500 && status <= 599) {
    return SinkEgressFailure::transient(fmt::format("endpoint returned {}", status_text(status)));
  }
  return std::nullopt;
}

}  // namespace quorva::log_streaming
