// One isolate on the test thread: heap and ArrayBuffer limits, the refused module features, the
// GC spans and the refusal of a request on an isolate that is not clean.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <string>

#include "common/tracing/span.h"
#include "errors/error_chain.h"
#include "errors/testing.h"
#include "isolate/isolate.h"
#include "isolate/isolate_worker.h"
#include "runtime/testing.h"
#include "isolate/tests/metrics_util.h"
#include "isolate/tests/pool_util.h"
#include "isolate/v8_init.h"

namespace quorva::isolate {
namespace {
namespace isolate_test {

using namespace std::chrono_literals;
using common::tracing::SpanRecord;
using testing::metric_value;

struct Collector : common::tracing::SpanReporter {
  std::vector<SpanRecord> spans;
  void report(std::vector<SpanRecord> s) override {
    for (auto& r : s) spans.push_back(std::move(r));
  }
};

class IsolateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initialize_v8();
    isolate_ = Isolate::create(rt_, std::nullopt, SharedIsolateHeapStats::make());
  }
  void TearDown() override {
    context_.Reset();
    cache_.reset();
    isolate_.reset();
  }
  v8::Isolate* v8() { return isolate_->v8_isolate(); }

  // Runs `source` in the test's context; the result as text, "threw: {exception}" or
  // "terminated".
  std::string run(const std::string& source) {
    v8::HandleScope scope(v8());
    if (context_.IsEmpty()) context_.Reset(v8(), v8::Context::New(v8()));
    v8::Local<v8::Context> context = context_.Get(v8());
    v8::Context::Scope context_scope(context);
    v8::TryCatch try_catch(v8());
    v8::Local<v8::Value> result;
    auto text = v8::String::NewFromUtf8(v8(), source.c_str()).ToLocalChecked();
    v8::Local<v8::Script> compiled;
    if (v8::Script::Compile(context, text).ToLocal(&compiled) && compiled->Run(context).ToLocal(&result)) {
      v8()->PerformMicrotaskCheckpoint();
      v8::String::Utf8Value utf8(v8(), result);
      return *utf8;
    }
    if (try_catch.HasTerminated()) return "terminated";
    v8::String::Utf8Value utf8(v8(), try_catch.Exception());
    return std::string("threw: ") + *utf8;
  }

  std::shared_ptr<runtime::ProdRuntime> rt_ = testing::prod_runtime();
  std::unique_ptr<Isolate> isolate_;
  std::unique_ptr<ContextCache> cache_ = std::make_unique<ContextCache>();
  v8::Global<v8::Context> context_;
};

TEST_F(IsolateTest, HeapLimitIsTheUserHeapPlusTheExtra) {
  v8::HeapStatistics stats;
  v8()->GetHeapStatistics(&stats);
  // 64 MiB + 32 MiB, as V8 rounds its spaces.
  EXPECT_GE(stats.heap_size_limit(), 90u << 20);
  EXPECT_LE(stats.heap_size_limit(), 110u << 20);
  EXPECT_FALSE(isolate_->check_isolate_clean(*cache_));
}

TEST_F(IsolateTest, ArrayBufferBudget) {
  const auto& limit = isolate_->array_buffer_memory_limit();
  EXPECT_EQ(limit->used(), 0u);
  EXPECT_EQ(limit->limit(), 64u << 20);
  EXPECT_EQ(run("globalThis.kept = new ArrayBuffer(40 * 1024 * 1024); kept.byteLength"), "41943040");
  EXPECT_EQ(limit->used(), 40u << 20);
  EXPECT_EQ(run("try { new ArrayBuffer(40 * 1024 * 1024); 'allocated' } catch (e) { e.name }"), "RangeError");
  EXPECT_EQ(limit->used(), 40u << 20);
  // Once the first is collected its budget is back.
  EXPECT_EQ(run("kept = null; 'dropped'"), "dropped");
  v8()->LowMemoryNotification();
  EXPECT_EQ(limit->used(), 0u);
  EXPECT_EQ(run("new ArrayBuffer(40 * 1024 * 1024).byteLength"), "41943040");
}

TEST_F(IsolateTest, ImportMetaAndDynamicImportAreRefused) {
  {
    v8::HandleScope scope(v8());
    v8::Local<v8::Context> context = v8::Context::New(v8());
    v8::Context::Scope context_scope(context);
    auto name = v8::String::NewFromUtf8(v8(), "quorva:/m.js").ToLocalChecked();
    v8::ScriptOrigin origin(v8(), name, 0, 0, false, -1, v8::Local<v8::Value>(), false, false, true);
    auto text = v8::String::NewFromUtf8(v8(), "globalThis.url = import.meta.url;").ToLocalChecked();
    v8::ScriptCompiler::Source source(text, origin);
    v8::Local<v8::Module> module = v8::ScriptCompiler::CompileModule(v8(), &source).ToLocalChecked();
    ASSERT_TRUE(module
                    ->InstantiateModule(context,
                                        [](v8::Local<v8::Context>, v8::Local<v8::String>, v8::Local<v8::FixedArray>,
                                           v8::Local<v8::Module>) -> v8::MaybeLocal<v8::Module> { return {}; })
                    .FromJust());
    v8::TryCatch try_catch(v8());
    v8::Local<v8::Value> result;
    std::string error;
    if (module->Evaluate(context).ToLocal(&result) && result->IsPromise()) {
      v8()->PerformMicrotaskCheckpoint();
      auto promise = result.As<v8::Promise>();
      ASSERT_EQ(promise->State(), v8::Promise::kRejected);
      v8::String::Utf8Value utf8(v8(), promise->Result());
      error = *utf8;
    } else {
      v8::String::Utf8Value utf8(v8(), try_catch.Exception());
      error = *utf8;
    }
    EXPECT_EQ(error, "TypeError: import.meta unsupported");
  }
  // The dynamic import's promise is rejected with a TypeError.
  {
    v8::HandleScope scope(v8());
    v8::Local<v8::Context> context = v8::Context::New(v8());
    v8::Context::Scope context_scope(context);
    auto text = v8::String::NewFromUtf8(v8(), "import('./other.js')").ToLocalChecked();
    v8::Local<v8::Value> result =
        v8::Script::Compile(context, text).ToLocalChecked()->Run(context).ToLocalChecked();
    v8()->PerformMicrotaskCheckpoint();
    auto promise = result.As<v8::Promise>();
    ASSERT_EQ(promise->State(), v8::Promise::kRejected);
    v8::String::Utf8Value utf8(v8(), promise->Result());
    EXPECT_EQ(std::string(*utf8), "TypeError: dynamic module import unsupported");
  }
}

TEST_F(IsolateTest, NearTheHeapLimitTheScriptEndsAndTheIsolateIsRetired) {
  auto collector = std::make_shared<Collector>();
  common::tracing::set_span_reporter(collector);
  {
    auto root = common::tracing::Span::new_root("request");
    common::tracing::LocalParentGuard guard(root);
    EXPECT_EQ(run("const keep = []; for (;;) keep.push(new Array(10000).fill(0));"), "terminated");
  }
  common::tracing::set_span_reporter(nullptr);
  auto reason = isolate_->check_isolate_clean(*cache_);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->label(), "out_of_memory");
  bool event = false;
  bool gc_span = false;
  for (const SpanRecord& s : collector->spans) {
    if (s.name == "v8_collect_garbage") {
      gc_span = true;
      EXPECT_EQ(s.properties[0].first, "gc_type");
      EXPECT_NE(s.properties[0].second, "unknown");
    }
    for (const auto& e : s.events) {
      if (e.name != "isolate_out_of_memory") continue;
      event = true;
      ASSERT_EQ(e.properties.size(), 2u);
      EXPECT_EQ(e.properties[0].first, "current_heap_limit");
      EXPECT_EQ(e.properties[1].first, "initial_heap_limit");
    }
  }
  EXPECT_TRUE(event);
  EXPECT_TRUE(gc_span);
  // The raised limit stays raised.
  v8::HeapStatistics stats;
  v8()->GetHeapStatistics(&stats);
  EXPECT_GT(stats.heap_size_limit(), 300u << 20);
}

TEST_F(IsolateTest, AnUncleanIsolateRefusesARequestAndReturnsThePermit) {
  ConcurrencyLimiter limiter = ConcurrencyLimiter::create(rt_, 1);
  {
    Isolate::StartedRequest started =
        isolate_->start_request(*cache_, database_udf_limits(), *limiter.try_acquire(make_client_id("a"), false));
    ExecutionHandle handle = started.handle;
    handle.terminate(TerminationReason::user_timeout(1s));
  }
  EXPECT_EQ(limiter.active_permits(), 0u);
  double before = metric_value("udf_rejected_before_execution_total", "reason=\"isolate_not_clean\"");
  errors::testing::Caught caught;
  caught = errors::testing::catch_error([&] {
    (void)isolate_->start_request(*cache_, database_udf_limits(), *limiter.try_acquire(make_client_id("a"), false));
  });
  EXPECT_EQ(caught.message, "Selected isolate was not clean");
  EXPECT_EQ(caught.tag, "IsolateNotClean");
  EXPECT_NE(caught.chain.find("Isolate hit user timeout"), std::string::npos);
  EXPECT_EQ(limiter.active_permits(), 0u);
  EXPECT_EQ(metric_value("udf_rejected_before_execution_total", "reason=\"isolate_not_clean\"") - before, 1);
}

TEST(IsolateLifetime, AnIsolateOlderThanTheMaximumLifetimeIsReplaced) {
  initialize_v8();
  auto rt = runtime::TestRuntime::make();
  auto isolate = Isolate::create(rt, std::nullopt, SharedIsolateHeapStats::make());
  ContextCache cache;
  double before = metric_value("recreate_isolate_total", "reason=\"max_lifetime\"");
  rt->advance(3600s);
  EXPECT_FALSE(should_recreate_isolate(*isolate, cache, "UDF: m.js:f"));
  rt->advance(1ns);
  EXPECT_TRUE(should_recreate_isolate(*isolate, cache, "UDF: m.js:f"));
  EXPECT_EQ(metric_value("recreate_isolate_total", "reason=\"max_lifetime\"") - before, 1);
}

TEST(GcSpanNames, TypesAndFlags) {
  struct Case {
    int value;
    const char* type;
  } types[] = {{0, "unknown"}, {1, "kGCTypeScavenge"}, {2, "kGCTypeMinorMarkSweep"},
               {3, "unknown"}, {4, "kGCTypeMarkSweepCompact"}, {8, "kGCTypeIncrementalMarking"},
               {16, "kGCTypeProcessWeakCallbacks"}, {32, "unknown"}};
  for (const Case& c : types) EXPECT_EQ(gc_type_name(c.value), c.type) << c.value;
  EXPECT_EQ(gc_flags_names(0), "");
  EXPECT_EQ(gc_flags_names(4 | 16), "kGCCallbackFlagForced|kGCCallbackFlagCollectAllAvailableGarbage");
  EXPECT_EQ(gc_flags_names(2 | 128), "kGCCallbackFlagConstructRetainedObjectInfos|kGCCallbackFlagLastResort");
}

}  // namespace isolate_test
}  // namespace
}  // namespace quorva::isolate
