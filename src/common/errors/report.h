#pragma once
// Logging and reporting of errors that end a piece of work.
//
// `log_error` writes one redacted line per error and counts it; `report_to_error_tracker` sends it
// to the error tracker at most once: an error value with `ErrorMetadata` is marked by writing the
// service name into its `source`, and a value that went through `recapture_stacktrace` becomes an
// `AlreadyReported`, so a later report of either stops early. All log records go to the target
// "common::errors".
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/sentry/backtrace.h"
#include "base/sentry/protocol.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"

namespace quorva::errors {

inline constexpr std::string_view kReportLogTarget = "common::errors";

// "errors_reported_total"{type}: every logged error that has a server-error label.
std::shared_ptr<::quorva::metrics::CounterVec> make_errors_reported_total();
inline constinit ::quorva::metrics::Lazy<::quorva::metrics::CounterVec> ERRORS_REPORTED_TOTAL{
    &make_errors_reported_total};

// Records that an error was reported where it was recaptured: a value holding one is never
// reported again. Holds the chain text of the reported error.
class AlreadyReported final : public ErrorObjectBase<AlreadyReported> {
 public:
  explicit AlreadyReported(std::string chain) : chain_(std::move(chain)) {}
  const std::string& chain() const { return chain_; }
  // "Orig Error: {chain}."
  std::string display() const override;
  // The display form as a quoted string with escapes.
  std::string debug_string() const;

 private:
  std::string chain_;
};

// The error of the process's entry routine. Its debug form is the wrapped value's display form
// (outermost layer only).
class MainError {
 public:
  explicit MainError(Error error) : error_(std::move(error)) {}
  const Error& error() const { return error_; }
  std::string debug_string() const { return error_.display(); }

 private:
  Error error_;
};

// Runs the process's entry routine. When it throws, writes "Error: ", the `MainError` debug form
// of what it threw and a line feed to standard error and returns 1, the exit status; else 0.
int run_main(const std::function<void()>& entry);

// Logs the error on one line (personal data redacted, line feeds escaped) at level error when it
// has a server-error label (and then counts it in "errors_reported_total"), else at level warning;
// then the redacted chain and its stack trace at level debug.
void log_error(const Error& e);

// Sends the error to the error tracker unless it was already reported, no client is set up, its
// classification says not to, sampling leaves it out or the client has no destination. Marks an
// error with metadata as reported before any of those checks. `stack_trace`, when given, is
// attached as the thread "recapture_stacktrace". The event id when one was sent.
std::optional<sentry::Uuid> report_to_error_tracker(Error& e,
                                                    const sentry::Backtrace* stack_trace = nullptr);

// `log_error`, one yield to the executor, then `report_to_error_tracker`. `e` must outlive the
// returned coroutine (await it at once).
boost::asio::awaitable<std::optional<sentry::Uuid>> report_error(Error& e);

// `log_error` then `report_to_error_tracker` on the calling thread.
std::optional<sentry::Uuid> report_error_sync(Error& e);

// Re-anchors an error received from another task: captures the current stack, logs, yields once,
// reports with that stack. Gives the same value back when it carries metadata (now marked),
// otherwise a new value whose only content is an `AlreadyReported` of its chain text.
boost::asio::awaitable<Error> recapture_stacktrace(Error e);

// A new value "Orig Error: {chain}." with a deep copy of the metadata of `e` (when it has one) as a
// context layer, so that it classifies like `e` and keeps its reported mark. Neither logs nor
// reports; `e` is left unchanged.
Error recapture_stacktrace_noreport(const Error& e);

// Where the sampling draws come from: 64-bit random values, of which the top 53 bits make a
// number in [0, 1). Defaults to a per-thread generator seeded by the operating system; an empty
// function restores that default. Meant for the runtime and for tests.
void set_sampling_source(std::function<uint64_t()> source);

// The line that names how to see an error's full trace, inside every error line.
inline constexpr std::string_view kTraceHint =
    "QUORVA_BACKTRACE=1 QUORVA_LOG=info,common::errors=debug for full trace";

}  // namespace quorva::errors
