// Contexts per second on one thread:
//   snapshot:  `v8::Context::New` on a pool isolate, whose contexts are copies of the runtime's
//              startup snapshot (the runtime's globals already installed);
//   setup run: a plain context of an isolate made without the snapshot, plus what the snapshot
//              saves: the host object, the CryptoKey class and a run of the runtime module,
//              compiled from its code cache;
//   bare:      a plain context of an isolate made from V8's own snapshot (no runtime at all): the
//              floor our contexts are measured against.
// Each side runs for the same time, in rounds; the best round counts. Prints
//   context snapshot: <contexts/s>
//   context setup run: <contexts/s>
//   context bare: <contexts/s>
//   context vs setup run: ours <figure>, peer <figure>, ratio <ours/peer> (contexts/s, higher is
//   better)
//   context vs bare: ours <figure>, peer <figure>, ratio <ours/peer> (contexts/s, higher is better)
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
    // Old contexts are left to V8's collector, as in the Node loop.
  }
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// One side per process: an isolate of V8's own snapshot and one of ours do not live together in
// one process of this engine.
double run_snapshot(double seconds) {
  auto rt = runtime::ProdRuntime::make(runtime::init_executor());
  std::unique_ptr<isolate::Isolate> ours =
      isolate::Isolate::create(rt, std::nullopt, isolate::SharedIsolateHeapStats::make());
  v8::Isolate* iso = ours->v8_isolate();
  return rate(iso, seconds, [&] { (void)v8::Context::New(iso); });
}

// `body(iso)` on a new isolate of V8's own snapshot (no runtime), disposed after.
template <typename Body>
double on_plain_isolate(Body body) {
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator(
      v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = allocator.get();
  v8::Isolate* iso = v8::Isolate::New(params);
  double r;
  {
    v8::Isolate::Scope isolate_scope(iso);
    r = body(iso);
  }
  iso->Dispose();
  return r;
}

double run_setup(double seconds) {
  return on_plain_isolate([&](v8::Isolate* iso) {
    std::string code_cache = isolate::udf_runtime::runtime_code_cache(iso);
    return rate(iso, seconds, [&] {
      v8::Local<v8::Context> context = v8::Context::New(iso);
      v8::Context::Scope context_scope(context);
      isolate::udf_runtime::install_runtime_without_snapshot(iso, context, code_cache);
    });
  });
}

double run_bare(double seconds) {
  return on_plain_isolate(
      [&](v8::Isolate* iso) { return rate(iso, seconds, [&] { (void)v8::Context::New(iso); }); });
}

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::string side = argc > 2 ? argv[2] : "";
  if (side == "snapshot" || side == "setup" || side == "bare") {
    isolate::initialize_v8();
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
      double r = side == "snapshot" ? run_snapshot(seconds)
                 : side == "setup"  ? run_setup(seconds)
                                    : run_bare(seconds);
      std::fprintf(stderr, "%s round %d: %.0f contexts/s\n", side.c_str(), round + 1, r);
      best = std::max(best, r);
    }
    std::printf("%.0f\n", best);
    return 0;
  }
  // Both sides, each in its own process.
  auto side_rate = [&](const char* name) {
    std::string cmd = std::string("\"") + argv[0] + "\" " + std::to_string(seconds) + " " + name;
    FILE* p = popen(cmd.c_str(), "r");
    double r = 0;
    if (p == nullptr || std::fscanf(p, "%lf", &r) != 1) r = 0;
    if (p != nullptr) pclose(p);
    return r;
  };
  double ours = side_rate("snapshot");
  double peer = side_rate("setup");
  double bare = side_rate("bare");
  std::printf("runtime module: %zu bytes\n", isolate::system_udf_file("setup.js")->source.size());
  std::printf("context snapshot: %.0f\n", ours);
  std::printf("context setup run: %.0f\n", peer);
  std::printf("context bare: %.0f\n", bare);
  std::printf(
      "context vs setup run: ours %.0f, peer %.0f, ratio %.3f (contexts/s, higher is better)\n",
      ours, peer, peer > 0 ? ours / peer : 0.0);
  std::printf("context vs bare: ours %.0f, peer %.0f, ratio %.3f (contexts/s, higher is better)\n",
              ours, bare, bare > 0 ? ours / bare : 0.0);
  return ours > 0 && peer > 0 && bare > 0 ? 0 : 1;
}
