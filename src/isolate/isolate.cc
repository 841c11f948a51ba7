#include "isolate/isolate.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "base/error/panic.h"
#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "errors/error_metadata.h"
#include "isolate/metrics.h"
#include "isolate/udf_runtime.h"
#include "isolate/v8_init.h"

namespace quorva::isolate {

namespace knobs = common::knobs;

namespace {

size_t near_heap_limit_callback(void* data, size_t current_heap_limit, size_t initial_heap_limit) {
  auto* handle = static_cast<ExecutionHandle*>(data);
  common::tracing::trace_event("isolate_out_of_memory",
                               {{"current_heap_limit", std::to_string(current_heap_limit)},
                                {"initial_heap_limit", std::to_string(initial_heap_limit)}});
  handle->terminate(TerminationReason::out_of_memory());
  // Room to unwind: the raised limit is never lowered again, the isolate is retired instead. A
  // bounded raise that V8 exceeds while unwinding aborts the whole process.
  size_t raised;
  if (__builtin_mul_overflow(current_heap_limit, size_t{4}, &raised)) {
    raised = std::numeric_limits<size_t>::max();
  }
  return raised;
}

// Native frames (V8's runtime, our host calls, a sanitizer's bookkeeping) below the lowest
// address scripts may reach.
constexpr uintptr_t kNativeStackReserve = 256 * 1024;

// V8 takes its stack limit as "this far below where the isolate was created" (the engine's
// --stack-size), whatever the thread really has: on a thread with a smaller stack, deep
// recursion would run off its end instead of throwing a RangeError. The limit is raised to the
// thread's real stack, less a reserve, when that is the lower bound. Call on the thread that
// runs the isolate.
void fit_stack_limit_to_thread(v8::Isolate* isolate) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!known || low == nullptr || size <= kNativeStackReserve) return;
  char here;
  const auto sp = reinterpret_cast<uintptr_t>(&here);
  const auto bottom = reinterpret_cast<uintptr_t>(low);
  const uintptr_t floor = bottom + kNativeStackReserve;
  if (sp <= floor) return;
  // The engine's own limit, as its --stack-size (in KiB) puts it.
  const uintptr_t engine = sp > v8_stack_size_bytes() ? sp - v8_stack_size_bytes() : 0;
  if (floor > engine) isolate->SetStackLimit(floor);
}

thread_local std::optional<common::tracing::Span> t_gc_span;

void gc_prologue_callback(v8::Isolate*, v8::GCType gc_type, v8::GCCallbackFlags flags) {
  if (!common::tracing::current_local_parent_context()) {
    t_gc_span.reset();
    return;
  }
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent("v8_collect_garbage");
  span.add_property("gc_type", gc_type_name(gc_type));
  span.add_property("gc_flags", gc_flags_names(flags));
  t_gc_span.emplace(std::move(span));
}

void gc_epilogue_callback(v8::Isolate*, v8::GCType, v8::GCCallbackFlags) { t_gc_span.reset(); }

v8::Local<v8::String> v8_text(v8::Isolate* isolate, const char* text) {
  return v8::String::NewFromUtf8(isolate, text).ToLocalChecked();
}

void import_meta_callback(v8::Local<v8::Context> context, v8::Local<v8::Module>,
                          v8::Local<v8::Object>) {
  v8::Isolate* isolate = context->GetIsolate();
  isolate->ThrowException(v8::Exception::TypeError(v8_text(isolate, "import.meta unsupported")));
}

}  // namespace

v8::MaybeLocal<v8::Promise> error_dynamic_import_callback(v8::Local<v8::Context> context,
                                                          v8::Local<v8::Data>, v8::Local<v8::Value>,
                                                          v8::Local<v8::String>,
                                                          v8::Local<v8::FixedArray>) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Promise::Resolver> resolver;
  if (!v8::Promise::Resolver::New(context).ToLocal(&resolver)) return {};
  v8::Local<v8::Value> error =
      v8::Exception::TypeError(v8_text(isolate, "dynamic module import unsupported"));
  if (resolver->Reject(context, error).IsNothing()) return {};
  return scope.Escape(resolver->GetPromise());
}

std::string gc_type_name(int gc_type) {
  switch (gc_type) {
    case 1:
      return "kGCTypeScavenge";
    case 2:
      return "kGCTypeMinorMarkSweep";
    case 4:
      return "kGCTypeMarkSweepCompact";
    case 8:
      return "kGCTypeIncrementalMarking";
    case 16:
      return "kGCTypeProcessWeakCallbacks";
    default:
      return "unknown";
  }
}

std::string gc_flags_names(int flags) {
  static constexpr std::pair<int, const char*> kFlags[] = {
      {2, "kGCCallbackFlagConstructRetainedObjectInfos"},
      {4, "kGCCallbackFlagForced"},
      {8, "kGCCallbackFlagSynchronousPhantomCallbackProcessing"},
      {16, "kGCCallbackFlagCollectAllAvailableGarbage"},
      {32, "kGCCallbackFlagCollectAllExternalMemory"},
      {64, "kGCCallbackScheduleIdleGarbageCollection"},
      {128, "kGCCallbackFlagLastResort"},
  };
  std::string out;
  for (const auto& [bit, name] : kFlags) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += "|";
    out += name;
  }
  return out;
}

// ---- Isolate

std::unique_ptr<Isolate> Isolate::create(runtime::RuntimePtr rt,
                                         std::optional<runtime::Duration> max_user_timeout,
                                         std::shared_ptr<SharedIsolateHeapStats> heap_stats) {
  auto timer = create_isolate_timer();
  LimitedArrayBufferAllocator allocator =
      limited_array_buffer_allocator(knobs::ISOLATE_MAX_ARRAY_BUFFER_TOTAL_SIZE.get());
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator_shared = allocator.allocator;
  const size_t max_user_heap_size = knobs::ISOLATE_MAX_USER_HEAP_SIZE.get();
  v8::Isolate* v8_isolate =
      udf_runtime::create_isolate_with_udf_runtime(std::move(params), max_user_heap_size);
  QUORVA_CHECK(v8_isolate != nullptr, "V8 failed to create an isolate");
  v8_isolate->Enter();
  fit_stack_limit_to_thread(v8_isolate);

  v8_isolate->SetCaptureStackTraceForUncaughtExceptions(true, 10);
  v8_isolate->SetHostInitializeImportMetaObjectCallback(import_meta_callback);
  v8_isolate->SetHostImportModuleDynamicallyCallback(error_dynamic_import_callback);
  v8_isolate->SetAllowAtomicsWait(false);
  v8_isolate->SetMicrotasksPolicy(v8::MicrotasksPolicy::kExplicit);

  auto interrupt = std::make_shared<V8Interrupt>(v8_isolate);
  ExecutionHandle handle(interrupt);
  std::unique_ptr<Isolate> out(new Isolate(rt, handle));
  out->v8_isolate_ = v8_isolate;
  out->interrupt_ = std::move(interrupt);
  out->limit_ = allocator.limit;
  out->allocator_ = std::move(allocator.allocator);
  out->max_user_timeout_ = max_user_timeout;
  out->max_user_heap_size_ = max_user_heap_size;
  out->heap_limit_callback_data_ = new ExecutionHandle(handle);
  v8_isolate->AddNearHeapLimitCallback(near_heap_limit_callback, out->heap_limit_callback_data_);
  v8_isolate->AddGCPrologueCallback(gc_prologue_callback, v8::kGCTypeAll);
  v8_isolate->AddGCEpilogueCallback(gc_epilogue_callback, v8::kGCTypeAll);

  out->slots_ = IsolateSlots::install(v8_isolate);
  QUORVA_CHECK(out->slots_->set<ExecutionHandle>(handle), "execution handle slot stored twice");
  QUORVA_CHECK(out->slots_->set<std::shared_ptr<ArrayBufferMemoryLimit>>(out->limit_),
               "array buffer limit slot stored twice");

  out->created_ = rt->monotonic_now();
  timer.finish();
  out->handle_.set_heap_stats_handle(std::move(heap_stats));
  return out;
}

Isolate::~Isolate() {
  auto timer = destroy_isolate_timer();
  if (heap_limit_callback_data_ != nullptr) {
    v8_isolate_->RemoveNearHeapLimitCallback(near_heap_limit_callback, 0);
    delete heap_limit_callback_data_;
    heap_limit_callback_data_ = nullptr;
  }
  pump_message_loop(v8_isolate_);
  // The time budget's timer may still hold the handle: its interrupt must not reach a disposed
  // isolate.
  interrupt_->forget();
  {
    // Per-context records and their V8 handles go while the isolate still exists.
    v8::HandleScope scope(v8_isolate_);
    slots_->clear();
  }
  v8_isolate_->Exit();
  v8_isolate_->Dispose();
  slots_.reset();
  timer.finish();
}

std::optional<IsolateNotClean> Isolate::check_isolate_clean(ContextCache& cache) {
  {
    v8::HandleScope scope(v8_isolate_);
    v8_isolate_->PerformMicrotaskCheckpoint();
  }
  pump_message_loop(v8_isolate_);
  if (std::optional<IsolateNotClean> reason = handle_.is_not_clean()) return reason;

  v8::HeapStatistics stats;
  v8_isolate_->GetHeapStatistics(&stats);
  log_heap_statistics(stats);
  if (stats.total_available_size() < max_user_heap_size_ && !cache.holds_saved_context()) {
    // Never reused, even by a caller that ignores the answer.
    handle_.terminate(TerminationReason::out_of_memory());
    return IsolateNotClean::too_much_memory_carry_over(human_readable_size(stats.total_available_size()),
                                                       human_readable_size(stats.heap_size_limit()));
  }
  if (stats.number_of_detached_contexts() > 0) {
    return IsolateNotClean::detached_context(stats.number_of_detached_contexts());
  }
  return std::nullopt;
}

Isolate::StartedRequest Isolate::start_request(ContextCache& cache, TimeLimits limits,
                                               ConcurrencyPermit permit) {
  if (std::optional<IsolateNotClean> reason = check_isolate_clean(cache)) {
    // `permit` goes back to the limiter as this returns.
    throw errors::Error(*reason).context(
        rejected_before_execution_error(RejectionReason::IsolateNotClean));
  }
  auto [context_id, timeout] =
      start_request_on_handle(rt_, handle_, std::move(permit), max_user_timeout_, limits);
  return StartedRequest{handle_, context_id, std::move(timeout)};
}

IsolateHeapStats Isolate::heap_stats() const {
  v8::HeapStatistics s;
  v8_isolate_->GetHeapStatistics(&s);
  IsolateHeapStats out;
  out.v8_total_heap_size = s.total_heap_size();
  out.v8_total_heap_size_executable = s.total_heap_size_executable();
  out.v8_total_physical_size = s.total_physical_size();
  out.v8_used_heap_size = s.used_heap_size();
  out.v8_external_memory_bytes = s.external_memory();
  out.v8_malloced_memory = s.malloced_memory();
  out.array_buffer_size = limit_->used();
  return out;
}

}  // namespace quorva::isolate
