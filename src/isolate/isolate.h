#pragma once
// The host's wrapper around one V8 isolate, kept on one worker thread for as long as it stays
// healthy and used by one request at a time.
//
// Memory is bounded twice: V8's heap limits (initial 64 KiB; maximum ISOLATE_MAX_USER_HEAP_SIZE
// plus ISOLATE_MAX_HEAP_EXTRA_SIZE) and a separate budget for ArrayBuffer backing stores
// (`ArrayBufferMemoryLimit`, ISOLATE_MAX_ARRAY_BUFFER_TOTAL_SIZE). Near the heap limit the running
// script is terminated with `OutOfMemory` and V8 is granted four times the current limit to unwind;
// the isolate is retired by the next health check.
//
// The wrapper installs V8's callbacks (near-heap-limit, GC trace spans, the refusal of
// `import.meta` and of dynamic `import()`), starts requests (`start_request`) and decides after a
// request whether the isolate may serve another (`check_isolate_clean`).
#include <v8.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/runtime/runtime.h"
#include "isolate/array_buffer_limit.h"
#include "isolate/concurrency_limiter.h"
#include "isolate/context_cache.h"
#include "isolate/heap_stats.h"
#include "isolate/slots.h"
#include "isolate/termination.h"
#include "isolate/timeout.h"

namespace quorva::isolate {

// The V8 names of a GC type (exactly one of the five bits, else "unknown") and of the GC
// callback flags set (in bit order, joined by "|"; empty for none), as the GC spans carry them.
std::string gc_type_name(int gc_type);
std::string gc_flags_names(int flags);

// The dynamic-import callback of every isolate outside a request that allows `import()`: the
// promise is rejected with a TypeError "dynamic module import unsupported".
v8::MaybeLocal<v8::Promise> error_dynamic_import_callback(v8::Local<v8::Context> context,
                                                          v8::Local<v8::Data> options,
                                                          v8::Local<v8::Value> resource_name,
                                                          v8::Local<v8::String> specifier,
                                                          v8::Local<v8::FixedArray> import_assertions);

class Isolate {
 public:
  // Creates and configures the V8 isolate (heap limits, ArrayBuffer budget, callbacks, slots) and
  // gives the execution handle `heap_stats` (the worker's cell). Must run on the thread that will
  // own the isolate; the isolate stays entered on it until dropped.
  static std::unique_ptr<Isolate> create(runtime::RuntimePtr rt,
                                         std::optional<runtime::Duration> max_user_timeout,
                                         std::shared_ptr<SharedIsolateHeapStats> heap_stats);
  ~Isolate();
  Isolate(const Isolate&) = delete;
  Isolate& operator=(const Isolate&) = delete;

  v8::Isolate* v8_isolate() const { return v8_isolate_; }
  const ExecutionHandle& handle() const { return handle_; }
  const std::shared_ptr<ArrayBufferMemoryLimit>& array_buffer_memory_limit() const { return limit_; }
  runtime::Instant created() const { return created_; }
  std::optional<runtime::Duration> max_user_timeout() const { return max_user_timeout_; }
  size_t max_user_heap_size() const { return max_user_heap_size_; }
  const runtime::RuntimePtr& runtime() const { return rt_; }

  // The health check: a microtask checkpoint and the platform's pending tasks first, then the
  // recorded isolate-level termination, heap room for another request (unless a saved context
  // accounts for the heap; failing this terminates with `OutOfMemory` so that the isolate is never
  // reused) and detached contexts. None when the isolate may serve another request.
  std::optional<IsolateNotClean> check_isolate_clean(ContextCache& cache);

  struct StartedRequest {
    ExecutionHandle handle;
    uint64_t context_id;
    std::unique_ptr<Timeout> timeout;
  };
  // Starts a request with the limits of its environment (the user limit capped by
  // `max_user_timeout`). An isolate that is not clean refuses it: the "isolate_not_clean"
  // rejection (RejectedBeforeExecution, "Selected isolate was not clean") over the reason is
  // thrown, and the permit goes back to the limiter.
  StartedRequest start_request(ContextCache& cache, TimeLimits limits, ConcurrencyPermit permit);

  // V8's heap figures and the ArrayBuffer bytes in use (environment and stream sizes 0).
  IsolateHeapStats heap_stats() const;

 private:
  Isolate(runtime::RuntimePtr rt, ExecutionHandle handle) : rt_(std::move(rt)), handle_(std::move(handle)) {}

  runtime::RuntimePtr rt_;
  runtime::Instant created_{};
  std::optional<runtime::Duration> max_user_timeout_;
  v8::Isolate* v8_isolate_ = nullptr;
  ExecutionHandle handle_;
  std::shared_ptr<V8Interrupt> interrupt_;
  std::shared_ptr<ArrayBufferMemoryLimit> limit_;
  std::shared_ptr<v8::ArrayBuffer::Allocator> allocator_;
  // The near-heap-limit callback's data: a copy of `handle_`.
  ExecutionHandle* heap_limit_callback_data_ = nullptr;
  std::unique_ptr<IsolateSlots> slots_;
  size_t max_user_heap_size_ = 0;
};

}  // namespace quorva::isolate
