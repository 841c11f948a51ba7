#include "isolate/context_cache.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/tracing/span.h"
#include "isolate/metrics.h"

namespace quorva::isolate {

v8::Local<v8::Context> ContextCache::create_context(v8::Isolate* isolate) {
  auto timer = create_context_timer();
  return v8::Context::New(isolate);
}

ContextCache::~ContextCache() {
  shared_->set_fresh_ready(false);
  shared_->set(std::nullopt);
}

void ContextCache::prepare(v8::Isolate* isolate) {
  if (holds() != Holds::Nothing) return;
  v8::HandleScope scope(isolate);
  fresh_.Reset(isolate, create_context(isolate));
  shared_->set_fresh_ready(true);
}

v8::Local<v8::Context> ContextCache::get_or_create_fresh_context(v8::Isolate* isolate) {
  shared_->set(std::nullopt);
  shared_->set_fresh_ready(false);
  if (saved_) {
    common::tracing::trace_event("clobbered_saved_context");
    saved_.reset();
  }
  if (!fresh_.IsEmpty()) {
    v8::Local<v8::Context> context = fresh_.Get(isolate);
    fresh_.Reset();
    return context;
  }
  return create_context(isolate);
}

std::optional<ReusedContext> ContextCache::take_reused_context(v8::Isolate* isolate,
                                                               const SavedContextKey& key) {
  if (!saved_ || !(saved_->key == key)) return std::nullopt;
  SavedContext saved = std::move(*saved_);
  saved_.reset();
  shared_->set(std::nullopt);
  ReusedContext out{saved.context.Get(isolate), std::move(saved.module_map),
                    std::move(saved.read_set)};
  saved.context.Reset();
  return out;
}

void ContextCache::save_context(v8::Isolate* isolate, SavedContextKey key,
                                v8::Local<v8::Context> context, ModuleMap module_map,
                                Payload read_set) {
  SavedContextKey published = key;
  fresh_.Reset();
  shared_->set_fresh_ready(false);
  saved_.reset();
  saved_.emplace(SavedContext{std::move(key), v8::Global<v8::Context>(isolate, context),
                              std::move(module_map), std::move(read_set)});
  shared_->set(std::move(published));
}

void ContextCache::clear() {
  fresh_.Reset();
  shared_->set_fresh_ready(false);
  saved_.reset();
  shared_->set(std::nullopt);
}

}  // namespace quorva::isolate
