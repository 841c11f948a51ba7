// Contexts per second on one thread:
//   snapshot:  `v8::Context::New` on a pool isolate, whose contexts are copies of the runtime's
//              startup snapshot (the runtime's globals already installed);
//   setup run: a plain context of an isolate made without the snapshot, plus what the snapshot
//              saves: the host object, the CryptoKey class and a run of the runtime module,
//              compiled from its code cache.
// Each side runs for the same time, in rounds; the best round counts. Prints
//   context snapshot: <contexts/s>
//   context setup run: <contexts/s>
//   context vs setup run: ours <figure>, peer <figure>, ratio <ours/peer> (contexts/s, higher is
//   better)
//
//   context_compare [seconds per round]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "isolate/isolate.h"
#include "isolate/system_modules.h"
#include "isolate/udf_runtime.h"
#include "isolate/v8_init.h"
#include "runtime/prod.h"

namespace {

using namespace quorva;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;

// Contexts per second made by `make` in `seconds`.
double rate(v8::Isolate* isolate, double seconds, const std::function<void()>& make) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  auto start = Clock::now();
  uint64_t n = 0;
  while (Clock::now() < deadline) {
    for (int i = 0; i < 16; ++i) {
      v8::HandleScope scope(isolate);
      make();
      ++n;
    }
    // Old contexts go as they would between requests.
    isolate->ContextDisposedNotification();
  }
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  isolate::initialize_v8();
  auto rt = runtime::ProdRuntime::make(runtime::init_executor());

  std::unique_ptr<isolate::Isolate> ours =
      isolate::Isolate::create(rt, std::nullopt, isolate::SharedIsolateHeapStats::make());
  v8::Isolate* ours_v8 = ours->v8_isolate();

  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator(
      v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = allocator.get();
  v8::Isolate* peer_v8 = v8::Isolate::New(params);
  std::string code_cache;
  {
    v8::Isolate::Scope isolate_scope(peer_v8);
    code_cache = isolate::udf_runtime::runtime_code_cache(peer_v8);
  }

  double best_ours = 0;
  double best_peer = 0;
  for (int round = 0; round < kRounds; ++round) {
    double o = rate(ours_v8, seconds, [&] {
      v8::Local<v8::Context> context = v8::Context::New(ours_v8);
      (void)context;
    });
    double p;
    {
      v8::Isolate::Scope isolate_scope(peer_v8);
      p = rate(peer_v8, seconds, [&] {
        v8::Local<v8::Context> context = v8::Context::New(peer_v8);
        v8::Context::Scope context_scope(context);
        isolate::udf_runtime::install_runtime_without_snapshot(peer_v8, context, code_cache);
      });
    }
    std::printf("round %d: snapshot %.0f contexts/s, setup run %.0f contexts/s\n", round + 1, o, p);
    best_ours = std::max(best_ours, o);
    best_peer = std::max(best_peer, p);
  }
  peer_v8->Dispose();
  ours.reset();
  std::printf("runtime module: %zu bytes, snapshot: %zu bytes\n",
              isolate::system_udf_file("setup.js")->source.size(),
              isolate::udf_runtime::snapshot_size());
  std::printf("context snapshot: %.0f\n", best_ours);
  std::printf("context setup run: %.0f\n", best_peer);
  std::printf(
      "context vs setup run: ours %.0f, peer %.0f, ratio %.3f (contexts/s, higher is better)\n",
      best_ours, best_peer, best_ours / best_peer);
  return 0;
}
