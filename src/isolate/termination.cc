#include "isolate/termination.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cmath>

#include "base/error/panic.h"
#include "common/components/text_forms.h"
#include "common/errors/report.h"
#include "common/tracing/span.h"
#include "errors/error_metadata.h"
#include "isolate/metrics.h"

namespace quorva::isolate {

using errors::Error;
using errors::JsError;

// ---- V8Interrupt

void V8Interrupt::interrupt() {
  std::lock_guard lock(mu_);
  if (isolate_ != nullptr) isolate_->TerminateExecution();
}

void V8Interrupt::cancel_interrupt() {
  std::lock_guard lock(mu_);
  if (isolate_ != nullptr) isolate_->CancelTerminateExecution();
}

void V8Interrupt::forget() {
  std::lock_guard lock(mu_);
  isolate_ = nullptr;
}

// ---- TerminationReason

TerminationReason TerminationReason::system_error(std::optional<Error> error) {
  return TerminationReason(Isolate{IsolateTerminationKind::SystemError, std::move(error), {}});
}
TerminationReason TerminationReason::user_timeout(runtime::Duration limit) {
  return TerminationReason(Isolate{IsolateTerminationKind::UserTimeout, std::nullopt, limit});
}
TerminationReason TerminationReason::system_timeout(runtime::Duration limit) {
  return TerminationReason(Isolate{IsolateTerminationKind::SystemTimeout, std::nullopt, limit});
}
TerminationReason TerminationReason::out_of_memory() {
  return TerminationReason(Isolate{IsolateTerminationKind::OutOfMemory, std::nullopt, {}});
}
TerminationReason TerminationReason::uncatchable_developer_error(JsError error) {
  return TerminationReason(Context{ContextTerminationKind::UncatchableDeveloperError, std::move(error)});
}
TerminationReason TerminationReason::unhandled_promise_rejection(JsError error) {
  return TerminationReason(Context{ContextTerminationKind::UnhandledPromiseRejection, std::move(error)});
}

namespace {

std::string_view isolate_kind_name(IsolateTerminationKind k) {
  switch (k) {
    case IsolateTerminationKind::SystemError:
      return "SystemError";
    case IsolateTerminationKind::UserTimeout:
      return "UserTimeout";
    case IsolateTerminationKind::SystemTimeout:
      return "SystemTimeout";
    case IsolateTerminationKind::OutOfMemory:
      return "OutOfMemory";
  }
  return "SystemError";
}

std::string_view context_kind_name(ContextTerminationKind k) {
  return k == ContextTerminationKind::UncatchableDeveloperError ? "UncatchableDeveloperError"
                                                                 : "UnhandledPromiseRejection";
}

}  // namespace

std::string TerminationReason::debug_string() const {
  if (const Isolate* i = isolate()) {
    switch (i->kind) {
      case IsolateTerminationKind::SystemError:
        return i->error ? fmt::format("Isolate(SystemError(Some({})))", i->error->chain())
                        : "Isolate(SystemError(None))";
      case IsolateTerminationKind::UserTimeout:
      case IsolateTerminationKind::SystemTimeout:
        return fmt::format("Isolate({}({}))", isolate_kind_name(i->kind),
                           runtime::format_duration_short(i->limit));
      case IsolateTerminationKind::OutOfMemory:
        return "Isolate(OutOfMemory)";
    }
  }
  const Context* c = context();
  return fmt::format("Context({}({}))", context_kind_name(c->kind),
                     common::components::quote_text(c->error.message));
}

// ---- IsolateNotClean

IsolateNotClean IsolateNotClean::too_much_memory_carry_over(std::string available, std::string limit) {
  IsolateNotClean r(Kind::TooMuchMemoryCarryOver);
  r.available_ = std::move(available);
  r.limit_ = std::move(limit);
  return r;
}

IsolateNotClean IsolateNotClean::detached_context(size_t count) {
  IsolateNotClean r(Kind::DetachedContext);
  r.detached_ = count;
  return r;
}

std::string_view IsolateNotClean::label() const {
  switch (kind_) {
    case Kind::SystemError:
      return "system_error";
    case Kind::UserTimeout:
      return "user_timeout";
    case Kind::SystemTimeout:
      return "system_timeout";
    case Kind::OutOfMemory:
      return "out_of_memory";
    case Kind::TooMuchMemoryCarryOver:
      return "memory_carry_over";
    case Kind::DetachedContext:
      return "detached_context";
  }
  return "system_error";
}

std::string IsolateNotClean::display() const {
  switch (kind_) {
    case Kind::SystemError:
      return "Isolate failed with system error.";
    case Kind::UserTimeout:
      return "Isolate hit user timeout";
    case Kind::SystemTimeout:
      return "Isolate hit system timeout";
    case Kind::OutOfMemory:
      return "Isolate ran out of memory";
    case Kind::TooMuchMemoryCarryOver:
      return fmt::format(
          "Possible memory leak: not enough room for user heap. Total available size {} out of {}.",
          available_, limit_);
    case Kind::DetachedContext:
      return fmt::format("Possible memory leak: {} contexts have not been garbage collected.",
                         detached_);
  }
  return "";
}

std::string IsolateNotClean::debug_string() const {
  switch (kind_) {
    case Kind::SystemError:
      return "SystemError";
    case Kind::UserTimeout:
      return "UserTimeout";
    case Kind::SystemTimeout:
      return "SystemTimeout";
    case Kind::OutOfMemory:
      return "OutOfMemory";
    case Kind::TooMuchMemoryCarryOver:
      return fmt::format("TooMuchMemoryCarryOver({}, {})", common::components::quote_text(available_),
                         common::components::quote_text(limit_));
    case Kind::DetachedContext:
      return fmt::format("DetachedContext({})", detached_);
  }
  return "";
}

std::string human_readable_size(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  if (value == std::floor(value)) return fmt::format("{:.0f} {}", value, kUnits[unit]);
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

std::string user_timeout_message(runtime::Duration limit) {
  return fmt::format("Function execution timed out (maximum duration: {})",
                     runtime::format_duration_short(limit));
}

// ---- ExecutionHandle

ExecutionHandle::ExecutionHandle(std::shared_ptr<Interrupt> interrupt)
    : interrupt_(std::move(interrupt)), inner_(std::make_shared<Inner>()) {}

uint64_t ExecutionHandle::push_context(bool nested) {
  std::lock_guard lock(inner_->mu);
  uint64_t id = inner_->next_context_id;
  QUORVA_CHECK(id != UINT64_MAX, "context id overflow");
  inner_->next_context_id = id + 1;
  if (!nested) inner_->context_stack.clear();
  inner_->context_stack.push_back(id);
  return id;
}

JsError ExecutionHandle::collect_context_reason_locked() {
  const TerminationReason::Context* c = inner_->termination->context();
  common::tracing::trace_event("context_terminated",
                               {{"reason", std::string(context_kind_name(c->kind))}});
  JsError out = c->error;
  inner_->termination.reset();
  interrupt_->cancel_interrupt();
  return out;
}

std::optional<JsError> ExecutionHandle::pop_context(uint64_t id) {
  std::lock_guard lock(inner_->mu);
  auto& stack = inner_->context_stack;
  if (stack.empty() || stack.back() != id) {
    throw Error(fmt::format("pop_context({}) called out of order. Stack: [{}]", id,
                            fmt::join(stack, ", ")));
  }
  stack.pop_back();
  if (inner_->termination && !inner_->termination->is_isolate_level()) {
    return collect_context_reason_locked();
  }
  return std::nullopt;
}

void ExecutionHandle::terminate(TerminationReason reason) {
  std::lock_guard lock(inner_->mu);
  interrupt_->interrupt();
  if (!inner_->termination) {
    inner_->termination.emplace(std::move(reason));
    return;
  }
  Error report(fmt::format("termination after already terminated: {}", reason.debug_string()));
  errors::report_error_sync(report);
  if (!inner_->termination->is_isolate_level() && reason.is_isolate_level()) {
    inner_->termination.emplace(std::move(reason));
  }
}

Error ExecutionHandle::terminate_and_throw(TerminationReason reason) {
  terminate(std::move(reason));
  return Error("terminating isolate and throwing to return early");
}

void ExecutionHandle::check_terminated() const {
  std::lock_guard lock(inner_->mu);
  if (!inner_->termination) return;
  throw Error(fmt::format("Optimistic termination check failed, ending execution early: {}",
                          inner_->termination->debug_string()));
}

bool ExecutionHandle::is_terminated() const {
  std::lock_guard lock(inner_->mu);
  return inner_->termination.has_value();
}

std::optional<IsolateNotClean> ExecutionHandle::is_not_clean() const {
  std::lock_guard lock(inner_->mu);
  if (!inner_->termination) return std::nullopt;
  const TerminationReason::Isolate* i = inner_->termination->isolate();
  if (i == nullptr) return std::nullopt;
  switch (i->kind) {
    case IsolateTerminationKind::SystemError:
      return IsolateNotClean::of(IsolateNotClean::Kind::SystemError);
    case IsolateTerminationKind::UserTimeout:
      return IsolateNotClean::of(IsolateNotClean::Kind::UserTimeout);
    case IsolateTerminationKind::SystemTimeout:
      return IsolateNotClean::of(IsolateNotClean::Kind::SystemTimeout);
    case IsolateTerminationKind::OutOfMemory:
      return IsolateNotClean::of(IsolateNotClean::Kind::OutOfMemory);
  }
  return std::nullopt;
}

std::optional<JsError> ExecutionHandle::take_termination_error(std::string_view label) {
  std::lock_guard lock(inner_->mu);
  if (!inner_->termination) return std::nullopt;
  TerminationReason::Isolate* i = inner_->termination->isolate();
  if (i == nullptr) return collect_context_reason_locked();
  common::tracing::trace_event("isolate_terminated",
                               {{"reason", std::string(isolate_kind_name(i->kind))}});
  switch (i->kind) {
    case IsolateTerminationKind::UserTimeout:
      return JsError(user_timeout_message(i->limit));
    case IsolateTerminationKind::SystemTimeout:
      throw Error(fmt::format("Hit maximum total syscall duration (maximum duration: {})",
                              runtime::format_duration_short(i->limit)))
          .context(errors::ErrorMetadata::bad_request(
              "SystemTimeoutError", "Your request timed out performing too many system operations."));
    case IsolateTerminationKind::OutOfMemory: {
      log_isolate_out_of_memory();
      std::optional<IsolateHeapStats> stats;
      if (inner_->heap_stats) stats = inner_->heap_stats->get();
      auto opt = [](const auto& v, auto&& f) -> std::string {
        return v ? fmt::format("Some({})", f(*v)) : std::string("None");
      };
      std::string msg = fmt::format(
          "Isolate ran out of memory during execution with request_stream_size: {},  heap stats: "
          "{} in {}",
          opt(inner_->request_stream_bytes, [](size_t n) { return std::to_string(n); }),
          opt(stats, [](const IsolateHeapStats& s) { return s.debug_string(); }),
          common::components::quote_text(label));
      Error report = Error(msg).context(errors::ErrorMetadata::bad_request(
          "IsolateOutOfMemory", errors::ErrorText(msg)));
      errors::report_error_sync(report);
      if (inner_->request_stream_bytes) {
        return JsError(fmt::format("{}: request stream size was {} bytes", kOutOfMemoryMessage,
                                   *inner_->request_stream_bytes));
      }
      return JsError(std::string(kOutOfMemoryMessage));
    }
    case IsolateTerminationKind::SystemError:
      if (i->error) {
        Error e = std::move(*i->error);
        i->error.reset();
        throw e;
      }
      throw Error("isolate terminated and reason already processed");
  }
  return std::nullopt;
}

void ExecutionHandle::update_request_stream_bytes(size_t bytes) {
  std::lock_guard lock(inner_->mu);
  inner_->request_stream_bytes = bytes;
}

void ExecutionHandle::set_heap_stats_handle(std::shared_ptr<SharedIsolateHeapStats> stats) {
  std::lock_guard lock(inner_->mu);
  inner_->heap_stats = std::move(stats);
}

void ExecutionHandle::record_heap_stats(const IsolateHeapStats& stats) {
  std::lock_guard lock(inner_->mu);
  if (inner_->heap_stats) inner_->heap_stats->store(stats);
}

std::vector<uint64_t> ExecutionHandle::context_stack() const {
  std::lock_guard lock(inner_->mu);
  return inner_->context_stack;
}

}  // namespace quorva::isolate
