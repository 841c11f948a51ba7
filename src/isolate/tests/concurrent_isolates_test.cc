// Isolates created, run and disposed on many threads at once, as the pool's worker threads do:
// every isolate of the process comes from the runtime's startup snapshot, and the engine shares
// one read-only heap among those that exist at the same time.
#include <gtest/gtest.h>
#include <pthread.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "isolate/context_cache.h"
#include "isolate/isolate.h"
#include "isolate/udf_runtime.h"
#include "isolate/v8_init.h"
#include "isolate/testing/script_environment.h"
#include "runtime/testing.h"

namespace quorva::isolate {
namespace {
namespace concurrent_isolates_test {

// Runs `source` in a fresh context of `isolate` (entered on this thread); its result as text, or
// "failed".
std::string run_in_fresh_context(v8::Isolate* isolate, ContextCache& cache, const std::string& source) {
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = cache.get_or_create_fresh_context(isolate);
  v8::Context::Scope context_scope(context);
  v8::TryCatch try_catch(isolate);
  v8::Local<v8::String> text;
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> result;
  if (!v8::String::NewFromUtf8(isolate, source.c_str()).ToLocal(&text) ||
      !v8::Script::Compile(context, text).ToLocal(&script) || !script->Run(context).ToLocal(&result)) {
    return "failed";
  }
  v8::String::Utf8Value utf8(isolate, result);
  return *utf8 == nullptr ? "failed" : std::string(*utf8);
}

// Builds property names no other run used (new strings for the isolate's string table), and reads
// them back through JSON and the runtime's own globals.
std::string script_for(int thread, int round) {
  return "(() => { const o = {}; for (let i = 0; i < 200; i++) o['k_" + std::to_string(thread) + "_" +
         std::to_string(round) +
         "_' + i] = i; const back = JSON.parse(JSON.stringify(o)); let sum = 0; for (const k of "
         "Object.keys(back)) sum += back[k]; return `${typeof Quorva}:${sum}`; })()";
}

TEST(ConcurrentIsolates, CreatedRunAndDisposedOnManyThreadsAtOnce) {
  initialize_v8();
  auto rt = testing::prod_runtime();
  constexpr int kChurners = 16;
  constexpr int kRounds = 8;
  constexpr int kSteady = 4;
  const std::string expected = "object:" + std::to_string(199 * 200 / 2);

  std::atomic<int> churners_left{kChurners};
  std::atomic<int> churned{0};
  std::atomic<int> steady_runs{0};
  std::vector<std::string> failures(kChurners + kSteady);
  std::vector<std::thread> threads;
  // Isolates that live through the whole test and keep running scripts: the load beside which
  // the others come and go.
  for (int t = 0; t < kSteady; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<Isolate> isolate = Isolate::create(rt, std::nullopt, SharedIsolateHeapStats::make());
      auto cache = std::make_unique<ContextCache>();
      for (int round = 0; churners_left.load() > 0 || round < 2; ++round) {
        cache->prepare(isolate->v8_isolate());
        std::string got = run_in_fresh_context(isolate->v8_isolate(), *cache, script_for(100 + t, round));
        if (got != expected && failures[kChurners + t].empty()) failures[kChurners + t] = got;
        steady_runs.fetch_add(1);
      }
      cache.reset();
      isolate.reset();
    });
  }
  for (int t = 0; t < kChurners; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<Isolate> isolate = Isolate::create(rt, std::nullopt, SharedIsolateHeapStats::make());
        auto cache = std::make_unique<ContextCache>();
        std::string got = run_in_fresh_context(isolate->v8_isolate(), *cache, script_for(t, round));
        if (got != expected && failures[t].empty()) failures[t] = got;
        cache.reset();
        isolate.reset();
        churned.fetch_add(1);
      }
      churners_left.fetch_sub(1);
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(churned.load(), kChurners * kRounds);
  EXPECT_GE(steady_runs.load(), 2 * kSteady);
  for (size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
}

// Runs `body` on a thread of its own with a stack of `stack_bytes`, and waits for it.
void on_thread_with_stack(size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto* heap_body = new std::function<void()>(std::move(body));
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
                  (*f)();
                  return nullptr;
                },
                heap_body),
            0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

// Endless recursion is a RangeError on any thread the isolate runs on, also where the thread's
// stack is smaller than the engine's own stack size: never a fall off the stack's end.
TEST(ConcurrentIsolates, DeepRecursionThrowsOnThreadsWithSmallStacks) {
  initialize_v8();
  auto rt = testing::prod_runtime();
  const std::string recursion =
      "(() => { function down(n) { return down(n + 1) + 1; } try { down(0); return 'returned'; } "
      "catch (e) { return e instanceof RangeError ? 'RangeError' : String(e); } })()";
  for (size_t stack : {size_t{768} << 10, size_t{1} << 20, size_t{8} << 20}) {
    std::string got;
    on_thread_with_stack(stack, [&] {
      std::unique_ptr<Isolate> isolate = Isolate::create(rt, std::nullopt, SharedIsolateHeapStats::make());
      auto cache = std::make_unique<ContextCache>();
      got = run_in_fresh_context(isolate->v8_isolate(), *cache, recursion);
      // The isolate stays usable after the overflow.
      if (got == "RangeError") got += "," + run_in_fresh_context(isolate->v8_isolate(), *cache, "String(6 * 7)");
      cache.reset();
      isolate.reset();
    });
    EXPECT_EQ(got, "RangeError,42") << "stack of " << stack << " bytes";
  }
}

}  // namespace concurrent_isolates_test
}  // namespace
}  // namespace quorva::isolate
