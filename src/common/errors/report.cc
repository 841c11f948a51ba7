#include "common/errors/report.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <mutex>

#include "base/log/log.h"
#include "base/sentry/client.h"
#include "common/errors/redact.h"
#include "common/errors/sentry.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "errors/error_metrics.h"
#include "metrics/reporting.h"
#include "base/text/quote.h"

namespace quorva::errors {
namespace {

constexpr std::string_view kTarget = kReportLogTarget;

std::string escape_line_feeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// An injected source is the exception (tests, the runtime); the common path takes no lock.
std::atomic<bool> g_has_sampling_source{false};
std::mutex g_sampling_mu;
std::function<uint64_t()>* g_sampling_source = nullptr;  // guarded by g_sampling_mu

uint64_t draw_bits() {
  if (g_has_sampling_source.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_sampling_mu);
    if (g_sampling_source != nullptr) return (*g_sampling_source)();
  }
  return sentry::thread_random_u64();
}

// A number in [0, 1): the top 53 bits of a 64-bit draw times 2^-53.
double draw_unit() { return static_cast<double>(draw_bits() >> 11) * 0x1.0p-53; }

sentry::Level to_sentry_level(TrackerLevel level) {
  switch (level) {
    case TrackerLevel::info:
      return sentry::Level::info;
    case TrackerLevel::warning:
      return sentry::Level::warning;
    case TrackerLevel::error:
      return sentry::Level::error;
  }
  return sentry::Level::error;
}

}  // namespace

std::shared_ptr<::quorva::metrics::CounterVec> make_errors_reported_total() {
  return ::quorva::metrics::register_counter_vec("errors_reported_total",
                                                 "Count of errors reported", {"type"});
}

std::string AlreadyReported::display() const { return fmt::format("Orig Error: {}.", chain_); }

std::string AlreadyReported::debug_string() const { return text::debug_quote(display()); }

int run_main(const std::function<void()>& entry) {
  try {
    entry();
    return 0;
  } catch (...) {
    MainError error(current_exception_as_error());
    std::string line = "Error: " + error.debug_string() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
}

void log_error(const Error& e) {
  auto label = metric_server_error_label(e);
  if (label) ::quorva::metrics::log_counter_with_labels(*ERRORS_REPORTED_TOTAL, 1, {*label});
  std::string_view status = metric_status_label_value(e);
  std::string chain = redact_pii(e.chain());
  std::string line =
      fmt::format("Caught {} error ({}): {}", status, kTraceHint, escape_line_feeds(chain));
  if (metric_server_error_label(e)) {
    log::error(kTarget, "{}", line);
  } else {
    log::warn(kTarget, "{}", line);
  }
  // The error value keeps no stack trace of its own; `recapture_stacktrace` captures one and
  // sends it with the report.
  log::debug(kTarget, "{}\n{}", chain, "stack trace not captured");
}

std::optional<sentry::Uuid> report_to_error_tracker(Error& e,
                                                    const sentry::Backtrace* stack_trace) {
  if (ErrorMetadata* md = find_metadata(e)) {
    if (auto* counter = md->custom_metric()) ::quorva::metrics::log_counter(*counter, 1);
    md->log_sampled_client_error();
    if (md->source) {
      log::debug(kTarget, "Not reporting above error: already reported by {}", *md->source);
      return std::nullopt;
    }
    // Marked before any check below, so it stays even when nothing is sent.
    md->source = *::quorva::metrics::SERVICE_NAME;
  }
  if (e.is<AlreadyReported>()) {
    log::debug(kTarget, "Not reporting above error: already reported where it was recaptured");
    return std::nullopt;
  }
  std::shared_ptr<sentry::Hub> hub = sentry::current_hub();
  if (hub == nullptr || hub->client() == nullptr) {
    log::error(kTarget, "Not reporting above error: Sentry is not configured");
    return std::nullopt;
  }
  std::optional<TrackerReport> decision = should_report_to_error_tracker(e);
  if (!decision) {
    log::debug(kTarget, "Not reporting above error to sentry.");
    return std::nullopt;
  }
  if (decision->sample_rate && *decision->sample_rate < draw_unit()) {
    log::debug(kTarget, "Not reporting above error to sentry - due to sampling.");
    return std::nullopt;
  }
  if (!hub->client()->is_enabled()) {
    log::debug(kTarget, "Not reporting above error: SENTRY_DSN not set.");
    return std::nullopt;
  }

  sentry::Event event = event_from_error(e);
  if (const ErrorMetadata* md = find_metadata(e)) {
    for (sentry::Exception& entry : event.exceptions) {
      if (entry.value == md->msg.view() &&
          (entry.type == "Error" || entry.type == "ErrorMetadata")) {
        entry.type = md->short_msg.str();
        break;
      }
    }
  }
  if (stack_trace != nullptr && stack_trace->captured()) {
    if (auto frames = sentry::parse_stacktrace(stack_trace->to_string())) {
      event.threads.push_back({"recapture_stacktrace", std::move(frames)});
    }
  }
  for (sentry::Exception& entry : event.exceptions) {
    entry.type = redact_pii(std::move(entry.type));
    if (entry.value) entry.value = redact_pii(std::move(*entry.value));
  }
  event.level = to_sentry_level(decision->level);
  event.tags["short_msg"] = redact_pii(std::string(short_msg(e)));
  std::optional<sentry::Uuid> id = hub->capture_event(std::move(event));
  if (id) log::error(kTarget, "Reporting above error to sentry with event_id {}", id->simple());
  return id;
}

boost::asio::awaitable<std::optional<sentry::Uuid>> report_error(Error& e) {
  log_error(e);
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return report_to_error_tracker(e);
}

std::optional<sentry::Uuid> report_error_sync(Error& e) {
  log_error(e);
  return report_to_error_tracker(e);
}

boost::asio::awaitable<Error> recapture_stacktrace(Error e) {
  sentry::Backtrace trace = sentry::Backtrace::capture();
  log_error(e);
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  report_to_error_tracker(e, &trace);
  if (find_metadata(e) != nullptr) co_return e;
  co_return Error(AlreadyReported(e.chain()));
}

Error recapture_stacktrace_noreport(const Error& e) {
  Error fresh(fmt::format("Orig Error: {}.", e.chain()));
  if (const ErrorMetadata* md = find_metadata(e)) fresh.context(ErrorMetadata(*md));
  return fresh;
}

void set_sampling_source(std::function<uint64_t()> source) {
  std::lock_guard lock(g_sampling_mu);
  delete g_sampling_source;
  g_sampling_source = source ? new std::function<uint64_t()>(std::move(source)) : nullptr;
  g_has_sampling_source.store(g_sampling_source != nullptr, std::memory_order_release);
}

}  // namespace quorva::errors
