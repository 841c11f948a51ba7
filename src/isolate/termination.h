#pragma once
// The execution handle: the single way to stop a running script and learn afterwards why.
//
// Three kinds of party terminate through it: the time budget's timer task (another thread), V8
// callbacks on the worker thread (near-heap-limit) and host code that must end a function early.
// The handle records the reason and arbitrates between several: an isolate-level reason always
// wins over a context-level one, and among two of the same level the first wins. An
// isolate-level reason retires the isolate; a context-level one ends only the innermost running
// function and is withdrawn from V8 once collected (`pop_context`, `take_termination_error`).
//
// The handle also keeps the stack of contexts that nested function calls run in the same
// isolate push, and turns the recorded reason into the request's result.
//
// Locking: one mutex guards the inner state. `terminate` calls the interrupt and the error
// reporter while holding it, `pop_context` and `take_termination_error` the interrupt's cancel,
// `record_heap_stats` and the out-of-memory report the heap-statistics lock: the order is this
// mutex first, then the heap-statistics lock, never the reverse.
#include <v8.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "common/errors/js_error.h"
#include "common/runtime/runtime.h"
#include "isolate/heap_stats.h"

namespace quorva::isolate {

// The engine-side switch.
class Interrupt {
 public:
  virtual ~Interrupt() = default;
  // Asks the engine to terminate the script running now; any thread; asking again is harmless.
  virtual void interrupt() = 0;
  // Withdraws a pending termination so that script can run again.
  virtual void cancel_interrupt() = 0;
};

// Over V8's isolate: TerminateExecution and CancelTerminateExecution, both safe from any thread.
// Once `forget` has been called (before the isolate is disposed) both do nothing.
class V8Interrupt final : public Interrupt {
 public:
  explicit V8Interrupt(v8::Isolate* isolate) : isolate_(isolate) {}
  void interrupt() override;
  void cancel_interrupt() override;
  void forget();

 private:
  std::mutex mu_;
  v8::Isolate* isolate_;
};

enum class IsolateTerminationKind : uint8_t { SystemError, UserTimeout, SystemTimeout, OutOfMemory };
enum class ContextTerminationKind : uint8_t { UncatchableDeveloperError, UnhandledPromiseRejection };

// Why a script was stopped.
class TerminationReason {
 public:
  struct Isolate {
    IsolateTerminationKind kind;
    // SystemError: the error, taken out when first reported.
    std::optional<errors::Error> error;
    // UserTimeout / SystemTimeout: the limit that was exceeded.
    runtime::Duration limit{};
  };
  struct Context {
    ContextTerminationKind kind;
    errors::JsError error;
  };

  static TerminationReason system_error(std::optional<errors::Error> error);
  static TerminationReason user_timeout(runtime::Duration limit);
  static TerminationReason system_timeout(runtime::Duration limit);
  static TerminationReason out_of_memory();
  static TerminationReason uncatchable_developer_error(errors::JsError error);
  static TerminationReason unhandled_promise_rejection(errors::JsError error);

  bool is_isolate_level() const { return std::holds_alternative<Isolate>(v_); }
  const Isolate* isolate() const { return std::get_if<Isolate>(&v_); }
  Isolate* isolate() { return std::get_if<Isolate>(&v_); }
  const Context* context() const { return std::get_if<Context>(&v_); }
  // "Isolate(UserTimeout(1s))", "Isolate(OutOfMemory)", "Isolate(SystemError(Some(...)))",
  // "Context(UnhandledPromiseRejection(...))".
  std::string debug_string() const;

 private:
  explicit TerminationReason(std::variant<Isolate, Context> v) : v_(std::move(v)) {}
  std::variant<Isolate, Context> v_;
};

// Why an isolate may not serve another request. Also an error layer (its display text).
class IsolateNotClean final : public errors::ErrorObjectBase<IsolateNotClean> {
 public:
  enum class Kind : uint8_t {
    SystemError,
    UserTimeout,
    SystemTimeout,
    OutOfMemory,
    TooMuchMemoryCarryOver,
    DetachedContext,
  };
  static IsolateNotClean of(Kind kind) { return IsolateNotClean(kind); }
  // Both sizes already in human-readable form.
  static IsolateNotClean too_much_memory_carry_over(std::string available, std::string limit);
  static IsolateNotClean detached_context(size_t count);

  Kind kind() const { return kind_; }
  // "system_error", "user_timeout", "system_timeout", "out_of_memory", "memory_carry_over",
  // "detached_context".
  std::string_view label() const;
  std::string display() const override;
  std::string debug_string() const;

 private:
  explicit IsolateNotClean(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string available_;
  std::string limit_;
  size_t detached_ = 0;
};

// Bytes in human-readable form: "31.52 MiB", "96 MiB", "512 B".
std::string human_readable_size(uint64_t bytes);

// "JavaScript execution ran out of memory (maximum memory usage: 64 MB)": fixed, whatever the
// configured limits.
inline constexpr std::string_view kOutOfMemoryMessage =
    "JavaScript execution ran out of memory (maximum memory usage: 64 MB)";
// "Function execution timed out (maximum duration: {})".
std::string user_timeout_message(runtime::Duration limit);

class ExecutionHandle {
 public:
  explicit ExecutionHandle(std::shared_ptr<Interrupt> interrupt);

  // A new context id (ids only grow); a top-level push (`nested` false) clears the stack first.
  uint64_t push_context(bool nested);
  // Pops the innermost context, which must be `id` (throws "pop_context({}) called out of order.
  // Stack: [..]" otherwise, changing nothing). A context-level termination recorded for it is
  // collected, withdrawn from V8 and returned.
  std::optional<errors::JsError> pop_context(uint64_t id);

  // Stops the running script and records the reason (see the class comment for which reason
  // stays when one is recorded already).
  void terminate(TerminationReason reason);
  // `terminate`, then the error host code throws to unwind itself ("terminating isolate and
  // throwing to return early"); the request's result comes later from `take_termination_error`.
  errors::Error terminate_and_throw(TerminationReason reason);
  // Throws "Optimistic termination check failed, ending execution early: {}" when a reason is
  // recorded; the reason stays.
  void check_terminated() const;
  // The unclean reason matching a recorded isolate-level reason.
  std::optional<IsolateNotClean> is_not_clean() const;
  // Turns the recorded reason into the request's result: nothing, a `JsError` for the developer,
  // or a thrown system error. `label` names what ran, for the out-of-memory report only.
  std::optional<errors::JsError> take_termination_error(std::string_view label);

  void update_request_stream_bytes(size_t bytes);
  void set_heap_stats_handle(std::shared_ptr<SharedIsolateHeapStats> stats);
  // Stores into the heap-statistics handle, when one is set.
  void record_heap_stats(const IsolateHeapStats& stats);

  // The context ids, innermost last.
  std::vector<uint64_t> context_stack() const;
  bool is_terminated() const;

 private:
  struct Inner {
    std::mutex mu;
    std::optional<size_t> request_stream_bytes;
    std::optional<TerminationReason> termination;
    std::vector<uint64_t> context_stack;
    uint64_t next_context_id = 0;
    std::shared_ptr<SharedIsolateHeapStats> heap_stats;
  };
  // Under the lock: collects a context-level reason (trace event, cancel, clear).
  errors::JsError collect_context_reason_locked();

  std::shared_ptr<Interrupt> interrupt_;
  std::shared_ptr<Inner> inner_;
};

}  // namespace quorva::isolate
