// The worker's context cache: fresh and saved contexts, the shared key the scheduler reads, and
// what each operation does to a saved context.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <string>

#include "common/tracing/span.h"
#include "isolate/context_cache.h"
#include "isolate/isolate.h"
#include "isolate/tests/pool_util.h"
#include "isolate/v8_init.h"

namespace quorva::isolate {
namespace {
namespace context_cache_test {

struct Events : common::tracing::SpanReporter {
  std::vector<std::string> names;
  void report(std::vector<common::tracing::SpanRecord> spans) override {
    for (const auto& s : spans) {
      for (const auto& e : s.events) names.push_back(e.name);
    }
  }
};

SavedContextKey key(const char* path, uint32_t component = 0) {
  return SavedContextKey{sync_types::CanonicalizedModulePath::from_str(path),
                         component == 0 ? common::components::ComponentId::root()
                                        : common::components::ComponentId::child(component, {})};
}

class ContextCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initialize_v8();
    isolate_ =
        Isolate::create(testing::prod_runtime(), std::nullopt, SharedIsolateHeapStats::make());
  }
  void TearDown() override {
    cache_.reset();
    isolate_.reset();
  }
  v8::Isolate* v8() { return isolate_->v8_isolate(); }

  // Saves a new context under `k` with a global `marker` to tell contexts apart.
  void save(const SavedContextKey& k, int marker) {
    v8::HandleScope scope(v8());
    v8::Local<v8::Context> context = v8::Context::New(v8());
    v8::Context::Scope enter(context);
    context->Global()->Set(context, name("marker"), v8::Integer::New(v8(), marker)).Check();
    cache_->save_context(v8(), k, context, ModuleMap(), Payload::of(marker));
  }
  // The marker of the context taken for `k`, or -1 for none.
  int take(const SavedContextKey& k) {
    v8::HandleScope scope(v8());
    std::optional<ReusedContext> reused = cache_->take_reused_context(v8(), k);
    if (!reused) return -1;
    EXPECT_EQ(*reused->read_set.get<int>(), marker_of(reused->context));
    return marker_of(reused->context);
  }
  int marker_of(v8::Local<v8::Context> context) {
    v8::Local<v8::Value> v = context->Global()->Get(context, name("marker")).ToLocalChecked();
    return v->IsInt32() ? v.As<v8::Int32>()->Value() : 0;
  }
  v8::Local<v8::String> name(const char* s) {
    return v8::String::NewFromUtf8(v8(), s).ToLocalChecked();
  }
  bool shared_key_is(const std::optional<SavedContextKey>& k) {
    return cache_->cached_contexts()->key() == k;
  }

  std::unique_ptr<Isolate> isolate_;
  std::unique_ptr<ContextCache> cache_ = std::make_unique<ContextCache>();
};

TEST_F(ContextCacheTest, TakingNeedsASavedContextWithAnEqualKey) {
  EXPECT_EQ(take(key("a.js")), -1);
  cache_->prepare(v8());
  EXPECT_EQ(take(key("a.js")), -1);
  EXPECT_EQ(cache_->holds(), ContextCache::Holds::Fresh);

  save(key("a.js", 7), 1);
  EXPECT_EQ(cache_->holds(), ContextCache::Holds::Saved);
  EXPECT_TRUE(cache_->cached_contexts()->can_serve_request(key("a.js", 7)));
  EXPECT_FALSE(cache_->cached_contexts()->can_serve_request(std::nullopt));
  // Another component, or another module: nothing taken, the saved context and its key stay.
  EXPECT_EQ(take(key("a.js")), -1);
  EXPECT_EQ(take(key("b.js", 7)), -1);
  EXPECT_TRUE(shared_key_is(key("a.js", 7)));
  // prepare leaves a saved context alone.
  cache_->prepare(v8());
  EXPECT_EQ(cache_->holds(), ContextCache::Holds::Saved);

  EXPECT_EQ(take(key("a.js", 7)), 1);
  EXPECT_EQ(cache_->holds(), ContextCache::Holds::Nothing);
  EXPECT_TRUE(shared_key_is(std::nullopt));
  EXPECT_EQ(take(key("a.js", 7)), -1);
}

TEST_F(ContextCacheTest, OnlyTheLatestSaveIsKept) {
  save(key("a.js"), 1);
  save(key("b.js"), 2);
  EXPECT_TRUE(shared_key_is(key("b.js")));
  EXPECT_EQ(take(key("a.js")), -1);
  EXPECT_EQ(take(key("b.js")), 2);

  save(key("c.js"), 3);
  cache_->clear();
  EXPECT_TRUE(shared_key_is(std::nullopt));
  EXPECT_EQ(take(key("c.js")), -1);
}

TEST_F(ContextCacheTest, AFreshContextClobbersASavedOne) {
  save(key("a.js"), 5);
  auto events = std::make_shared<Events>();
  common::tracing::set_span_reporter(events);
  {
    auto root = common::tracing::Span::new_root("request");
    common::tracing::LocalParentGuard guard(root);
    v8::HandleScope scope(v8());
    v8::Local<v8::Context> context = cache_->get_or_create_fresh_context(v8());
    EXPECT_EQ(marker_of(context), 0);
  }
  common::tracing::set_span_reporter(nullptr);
  EXPECT_EQ(events->names, std::vector<std::string>{"clobbered_saved_context"});
  EXPECT_EQ(cache_->holds(), ContextCache::Holds::Nothing);
  EXPECT_TRUE(shared_key_is(std::nullopt));
  EXPECT_EQ(take(key("a.js")), -1);
}

// What the scheduler reads to choose an idle worker: whether it suits a request and has the
// context that request would run in ready. A worker keeps that part across its isolates; the
// cache of a replaced isolate leaves it naming no context.
TEST_F(ContextCacheTest, TheSchedulersViewFollowsTheCacheAndOutlivesIt) {
  using Fit = CachedContexts::Fit;
  const std::shared_ptr<CachedContexts> shared = cache_->cached_contexts();
  auto fit = [&](const std::optional<SavedContextKey>& k) {
    Fit f = shared->fit_for(k);
    return std::pair{f.suits, f.ready};
  };
  EXPECT_EQ(fit(std::nullopt), std::pair(true, false));
  EXPECT_EQ(fit(key("a.js")), std::pair(false, false));
  cache_->prepare(v8());
  EXPECT_EQ(fit(std::nullopt), std::pair(true, true));
  {
    v8::HandleScope scope(v8());
    (void)cache_->get_or_create_fresh_context(v8());
  }
  EXPECT_EQ(fit(std::nullopt), std::pair(true, false));
  save(key("a.js"), 1);
  EXPECT_EQ(fit(key("a.js")), std::pair(true, true));
  EXPECT_EQ(fit(key("b.js")), std::pair(false, false));
  EXPECT_EQ(fit(std::nullopt), std::pair(false, false));

  // The isolate replaced: its saved context is gone, and so is its key.
  cache_.reset();
  cache_ = std::make_unique<ContextCache>(shared);
  EXPECT_EQ(fit(key("a.js")), std::pair(false, false));
  EXPECT_EQ(fit(std::nullopt), std::pair(true, false));
  cache_->prepare(v8());
  EXPECT_EQ(fit(std::nullopt), std::pair(true, true));
}

}  // namespace context_cache_test
}  // namespace
}  // namespace quorva::isolate
