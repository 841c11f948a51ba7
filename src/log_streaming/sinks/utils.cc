// g++ 12 misreads the coroutine frame allocation of awaited futures.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// g++ 12 warns falsely that a moved std::optional<std::set> may be uninitialized.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "log_streaming/sinks/utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <utility>

#include "base/log/log.h"
#include "model/log_sinks/types/shown_url.h"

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
    // The client's error quotes the URL, which may carry the destination's credentials; the
    // description goes into log lines and the row's failure reason.
    return SinkEgressFailure::transient(model::log_sinks::redact_urls_in(error->display()));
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

void check_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) throw errors::Error("invalid HTTP header value");
  }
}

LogEvent verification_event(runtime::Runtime& rt) {
  std::optional<runtime::UnixTimestamp> now =
      runtime::UnixTimestamp::from_system_time(rt.system_time());
  if (!now) throw errors::Error("the system clock is before the Unix epoch");
  return LogEvent{*now, events::log_streaming::Verification{}};
}

runtime::Future<void> send_with_retries(runtime::Runtime& rt, common::http::FetchClient& client,
                                        sync_types::Backoff& backoff, DeliveryAttempts attempts) {
  std::optional<SinkEgressFailure> last;
  for (uint64_t attempt = 1;; ++attempt) {
    FetchOutcome outcome = errors::Error("no attempt made");
    try {
      common::http::HttpRequest request = attempts.make_request();
      if (attempts.timeout) {
        outcome = co_await runtime::with_timeout(rt, attempts.timeout_name, *attempts.timeout,
                                                 fetch_outcome(client, std::move(request)));
      } else {
        outcome = co_await fetch_outcome(client, std::move(request));
      }
    } catch (const errors::Error& e) {
      outcome = e;
    }
    if (auto* response = std::get_if<common::http::HttpResponseStream>(&outcome)) {
      if (attempts.count_egress && response->request_size) {
        attempts.count_egress(response->request_size->load());
      }
    }
    std::optional<SinkEgressFailure> failure = classify_sink_response(std::move(outcome));
    if (!failure) co_return;
    if (failure->is_rejected()) throw failure->to_error();
    std::unique_ptr<runtime::Rng> rng = rt.rng();
    const runtime::Duration delay = backoff.fail(*rng).to_chrono();
    last = std::move(failure);
    if (attempt >= attempts.limit) {
      throw SinkEgressFailure::retries_exhausted(attempts.limit, last).to_error();
    }
    attempts.warn_retry(*last, delay);
    co_await rt.wait(delay);
  }
}

common::http::HttpRequest json_post(const std::string& url, const std::string& body,
                                    common::http::HttpHeaders headers) {
  common::http::HttpRequest request;
  request.method = "POST";
  request.url = url;
  headers.emplace_back("Content-Type", "application/json");
  request.headers = std::move(headers);
  request.body = body;
  return request;
}

std::function<void(uint64_t)> egress_counter(void (*metric)(uint64_t),
                                             std::shared_ptr<std::atomic<uint64_t>> total) {
  return [metric, total = std::move(total)](uint64_t bytes) {
    metric(bytes);
    total->fetch_add(bytes);
  };
}

runtime::Future<void> post_json_with_retries(runtime::Runtime& rt,
                                             common::http::FetchClient& client,
                                             sync_types::Backoff& backoff, std::string body,
                                             JsonDelivery delivery) {
  for (const auto& [name, value] : delivery.headers) check_header_value(value);
  DeliveryAttempts attempts{
      .limit = delivery.attempts,
      .make_request = [&]() { return json_post(delivery.url, body, delivery.headers); },
      .count_egress = std::move(delivery.count_egress),
      .warn_retry = std::move(delivery.warn_retry),
  };
  co_await send_with_retries(rt, client, backoff, std::move(attempts));
}

std::function<void(const SinkEgressFailure&, runtime::Duration)> retry_warning(
    std::string_view target, std::string_view sink) {
  return [target, sink](const SinkEgressFailure& failure, runtime::Duration delay) {
    log::warn(target, "Failed to send in {} sink: {}. Waiting {} before retrying.", sink,
              failure.display(), runtime::format_duration_short(delay));
  };
}

runtime::Future<bool> deliver_reporting(runtime::Future<void> delivery,
                                        SinkFailureReporter& reporter,
                                        sync_types::Backoff& backoff) {
  std::optional<errors::Error> failure;
  try {
    co_await std::move(delivery);
  } catch (const errors::Error& e) {
    failure.emplace(e);
  }
  if (failure) {
    co_await reporter.record_failure(std::move(*failure));
    co_return false;
  }
  backoff.reset();
  reporter.delivered();
  co_return true;
}

runtime::Future<void> run_batch_loop(runtime::BoundedReceiver<LogEventBatch>& events,
                                     BatchLoop loop) {
  for (;;) {
    std::optional<LogEventBatch> input = co_await events.recv();
    if (!input) {
      log::warn(loop.target, "Stopping {}. Sender was closed.", loop.sink_name);
      co_return;
    }
    for (LogEventBatch& batch : build_event_batches(std::move(*input), loop.batch_size, *loop.filter)) {
      co_await deliver_reporting(loop.process(std::move(batch)), *loop.reporter, *loop.backoff);
    }
  }
}

}  // namespace quorva::log_streaming
