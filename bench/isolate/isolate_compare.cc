// Round trips of a no-op request through the isolate pool (the client's queue, the scheduler, a
// worker thread, its concurrency permit and prepared context, the reply), against calling the same
// no-op function in V8 directly on the calling thread: the cost of the pool's hand-offs.
//
//   isolate_compare [seconds per run] [only-ours | contexts]
// ("only-ours" skips the peer, for profiling the pool alone; "contexts" runs only the context probe.)
// First the cost of what each request starts from, a fresh context: `v8::Context::New` on 1 and
// on 32 threads at once, each thread with its own pool isolate, with the page allocator's work per
// context (ISOLATE_PAGE_POOL=0 runs the engine on the system's allocator):
//   context new <n> threads: median <us>, mean <us>, ...
// "isolate 1 caller": one caller, one request at a time, against one thread calling V8.
// "isolate 64 callers": 64 callers over 32 workers, against 32 threads calling V8 (each its own
// isolate). Each side runs for the same time; the best of the rounds counts. Last lines:
//   isolate 1 caller: ours <req/s>, peer <calls/s>, ratio <ours/peer> (calls/s, higher is better)
// and "isolate scaling: 64 callers vs 1 caller", ours with 64 callers against ours with one.
#include <algorithm>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "isolate/call_stages.h"
#include "isolate/isolate.h"
#include "isolate/page_allocator.h"
#include "isolate/testing/script_environment.h"
#include "isolate/udf_runtime.h"
#include "runtime/prod.h"

namespace {

using namespace quorva;
using namespace quorva::isolate;
using Clock = std::chrono::steady_clock;

constexpr const char* kNoop = "(function noop() {})()";
constexpr int kRounds = 3;

// The peer: `threads` threads, each with its own isolate and context, calling one compiled no-op
// function for `seconds`.
double run_peer(int threads, double seconds) {
  std::atomic<uint64_t> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::unique_ptr<v8::ArrayBuffer::Allocator> allocator(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
      v8::Isolate::CreateParams params;
      params.array_buffer_allocator = allocator.get();
      // From the runtime's startup snapshot, as the pool makes its isolates: the engine shares one
      // read-only heap among the isolates that exist at once, taken from the first one's
      // snapshot, and an isolate from another snapshot beside them reads a heap it was not made
      // for.
      v8::Isolate* iso = udf_runtime::create_isolate_with_udf_runtime(params, 64u << 20);
      uint64_t n = 0;
      {
        v8::Isolate::Scope isolate_scope(iso);
        v8::HandleScope scope(iso);
        v8::Local<v8::Context> context = v8::Context::New(iso);
        v8::Context::Scope context_scope(context);
        auto text = v8::String::NewFromUtf8(iso, "(function noop() {})").ToLocalChecked();
        v8::Local<v8::Function> fn =
            v8::Script::Compile(context, text).ToLocalChecked()->Run(context).ToLocalChecked().As<v8::Function>();
        while (!stop.load(std::memory_order_relaxed)) {
          for (int i = 0; i < 256; ++i) {
            v8::HandleScope call_scope(iso);
            v8::MaybeLocal<v8::Value> r = fn->Call(context, v8::Undefined(iso), 0, nullptr);
            if (r.IsEmpty()) std::abort();
          }
          n += 256;
        }
      }
      iso->Dispose();
      calls += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  return static_cast<double>(calls.load()) / seconds;
}

double thread_cpu_micros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// `threads` threads, each with its own pool isolate, making and dropping fresh contexts for
// `seconds`; prints the latency of `v8::Context::New` and the page allocator's work per context.
void probe_contexts(const std::shared_ptr<runtime::ProdRuntime>& rt, int threads, double seconds) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::vector<double>> times(static_cast<size_t>(threads)), cpu(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  PooledPageAllocator* pages = engine_page_allocator();
  PooledPageAllocator::Counts before;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::unique_ptr<Isolate> iso = Isolate::create(rt, std::nullopt, SharedIsolateHeapStats::make());
      v8::Isolate* v8 = iso->v8_isolate();
      // Warm: the isolate's first contexts fill its spaces.
      for (int i = 0; i < 20; ++i) {
        v8::HandleScope scope(v8);
        (void)v8::Context::New(v8);
      }
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      std::vector<double>& mine = times[static_cast<size_t>(t)];
      mine.reserve(1u << 16);
      cpu[static_cast<size_t>(t)].reserve(1u << 16);
      while (!stop.load(std::memory_order_relaxed)) {
        v8::HandleScope scope(v8);
        auto start = Clock::now();
        double cpu_start = thread_cpu_micros();
        (void)v8::Context::New(v8);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        cpu[static_cast<size_t>(t)].push_back(thread_cpu_micros() - cpu_start);
      }
      iso.reset();
    });
  }
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (pages != nullptr) before = pages->counts();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  PooledPageAllocator::Counts after;
  if (pages != nullptr) after = pages->counts();
  for (auto& w : workers) w.join();
  std::vector<double> all, all_cpu;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  for (auto& v : cpu) all_cpu.insert(all_cpu.end(), v.begin(), v.end());
  if (all.empty()) return;
  std::sort(all_cpu.begin(), all_cpu.end());
  std::sort(all.begin(), all.end());
  double mean = 0;
  for (double x : all) mean += x;
  mean /= static_cast<double>(all.size());
  double n = static_cast<double>(all.size());
  std::printf("context new %d threads: median %.0f us (%.0f us on the thread's CPU), mean %.0f us, p90 %.0f us, %.0f contexts/s",
              threads, all[all.size() / 2], all_cpu[all_cpu.size() / 2], mean, all[all.size() * 9 / 10], n / seconds);
  if (pages != nullptr) {
    std::printf(
        "; per context: %.2f page allocations (%.2f from the pool), %.2f frees (%.2f pooled), %.2f permission calls "
        "(%.2f applied), %.2f system calls; %.0f MB pooled (%.0f MB resident), %llu slabs",
        (after.allocations - before.allocations) / n, (after.pool_hits - before.pool_hits) / n,
        (after.frees - before.frees) / n, (after.pooled_frees - before.pooled_frees) / n,
        (after.permission_calls - before.permission_calls) / n,
        (after.permission_changes - before.permission_changes) / n, (after.system_calls - before.system_calls) / n,
        pages->pooled_bytes() / 1048576.0, pages->resident_bytes() / 1048576.0,
        static_cast<unsigned long long>(after.slabs));
  } else {
    std::printf(" (system page allocator)");
  }
  std::printf("\n");
  std::fflush(stdout);
}

runtime::Future<void> caller(IsolateClient client, std::atomic<bool>* stop, std::atomic<uint64_t>* done,
                             std::atomic<uint64_t>* failed) {
  while (!stop->load(std::memory_order_relaxed)) {
    try {
      UdfRunOutcome out = co_await client.execute_udf(testing::make_request(testing::script(kNoop)), Payload(),
                                                      "app", false);
      (void)out;
      done->fetch_add(1, std::memory_order_relaxed);
    } catch (const errors::Error& e) {
      // The first failure of a run is shown.
      if (failed->fetch_add(1, std::memory_order_relaxed) == 0) std::printf("  first failure: %s\n", e.chain().c_str());
    }
  }
}

// Ours: `callers` tasks, each sending one request after the other for `seconds`.
double run_ours(runtime::ProdRuntime& rt, IsolateClient& client, int callers, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0}, failed{0};
  std::vector<std::unique_ptr<runtime::SpawnHandle>> tasks;
  for (int c = 0; c < callers; ++c) tasks.push_back(rt.spawn("bench_caller", caller(client, &stop, &done, &failed)));
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : tasks) rt.block_on("join", t->join());
  if (failed.load() != 0) std::printf("  (%llu requests failed)\n", static_cast<unsigned long long>(failed.load()));
  return static_cast<double>(done.load()) / seconds;
}

bool g_only_ours = false;

// The best of the rounds of ours.
double compare(const char* topic, runtime::ProdRuntime& rt, IsolateClient& client, int callers, int peer_threads,
               double seconds) {
  // Warm-up: every worker started, isolates created and bound to the client.
  run_ours(rt, client, callers, 0.5);
  double best_ours = 0, best_peer = 0;
  for (int round = 0; round < kRounds; ++round) {
    double ours = run_ours(rt, client, callers, seconds);
    double peer = g_only_ours ? 1 : run_peer(peer_threads, seconds);
    std::printf("%s round %d: ours %.0f requests/s (%.2f us each per caller), peer %.0f calls/s\n", topic, round + 1,
                ours, 1e6 * callers / ours, peer);
    best_ours = std::max(best_ours, ours);
    best_peer = std::max(best_peer, peer);
  }
  // One more run with the call stages timed: the median of each stage the pool records.
  using call_stages::Stage;
  for (int i = 0; i < static_cast<int>(Stage::kCount); ++i) (void)call_stages::take_micros(Stage(i));
  call_stages::set_enabled(true);
  double timed = run_ours(rt, client, callers, seconds / 2);
  call_stages::set_enabled(false);
  for (int i = 0; i < static_cast<int>(Stage::kCount); ++i) {
    std::vector<double> samples = call_stages::take_micros(Stage(i));
    if (samples.empty()) continue;
    std::sort(samples.begin(), samples.end());
    std::printf("%s stage %s: median %.1f us (%zu samples, %.0f requests/s timed)\n", topic,
                std::string(call_stages::name(Stage(i))).c_str(), samples[samples.size() / 2], samples.size(), timed);
  }
  std::printf("%s: ours %.0f, peer %.0f, ratio %.6f (calls/s, higher is better)\n", topic, best_ours, best_peer,
              best_ours / best_peer);
  return best_ours;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  g_only_ours = argc > 2 && std::string(argv[2]) == "only-ours";
  bool only_contexts = argc > 2 && std::string(argv[2]) == "contexts";
  auto rt = runtime::ProdRuntime::make(runtime::init_executor());
  initialize_v8();
  for (int threads : {1, 32}) probe_contexts(rt, threads, seconds);
  if (only_contexts) return 0;
  std::vector<double> ours;
  for (auto [topic, workers, callers] : {std::tuple{"isolate 1 caller", 1, 1}, std::tuple{"isolate 64 callers", 32, 64}}) {
    std::shared_ptr<WorkerHandles> handles;
    {
      IsolateClient client = testing::make_test_pool(rt, workers);
      handles = client.worker_handles();
      ours.push_back(compare(topic, *rt, client, callers, workers, seconds));
    }
    // The pool ends with its last client: wait for its workers.
    rt->block_on("join_workers", handles->join_all());
  }
  // Ours against ours: how the pool's rate grows from one caller on one worker to 64 callers on
  // 32 workers.
  std::printf("isolate scaling: 64 callers vs 1 caller: ours %.0f, peer %.0f, ratio %.6f (calls/s, higher is better)\n",
              ours[1], ours[0], ours[0] > 0 ? ours[1] / ours[0] : 0.0);
  return 0;
}
