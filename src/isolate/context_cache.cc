#include "isolate/context_cache.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "isolate/metrics.h"

namespace quorva::isolate {

v8::Local<v8::Context> ContextCache::create_context(v8::Isolate* isolate) {
  auto timer = create_context_timer();
  return v8::Context::New(isolate);
}

void ContextCache::prepare(v8::Isolate* isolate) {
  if (holds() != Holds::Nothing) return;
  v8::HandleScope scope(isolate);
  fresh_.Reset(isolate, create_context(isolate));
}

v8::Local<v8::Context> ContextCache::get_or_create_fresh_context(v8::Isolate* isolate) {
  shared_->set(std::nullopt);
  if (!fresh_.IsEmpty()) {
    v8::Local<v8::Context> context = fresh_.Get(isolate);
    fresh_.Reset();
    return context;
  }
  return create_context(isolate);
}

void ContextCache::clear() {
  fresh_.Reset();
  shared_->set(std::nullopt);
}

}  // namespace quorva::isolate
