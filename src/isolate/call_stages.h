#pragma once
// Where the time of one function call goes: each stage of the call (the queue with its permit,
// beginning the transaction, the context, the module load, the run, its syscalls, the result's
// conversion, the reply) records how long it took, while recording is on. It is off unless a
// benchmark turns it on; off, a probe costs one relaxed load.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorva::isolate::call_stages {

enum class Stage : uint8_t {
  // From the caller's submit to the worker taking the request: the queue, the scheduler, the
  // permit and the hand-off to the worker thread.
  Queue,
  // The run's transaction, begun before the request is submitted.
  BeginTx,
  // A fresh context taken from the cache (or created), or a saved one taken and checked.
  Context,
  // The request scope opened around the context.
  Scope,
  // The user module registered, instantiated and evaluated.
  ModuleLoad,
  // The exported function called and its promise driven to the end, syscalls excluded.
  Run,
  // The syscall batches the run awaited.
  Syscalls,
  // The result text read back and converted, the outcome built.
  Result,
  // From the worker sending the reply to the caller holding it.
  Reply,
  // The worker's own step between two requests before it counts as idle: the health checks and
  // its idle report.
  WorkerIdle,
  // The worker's next fresh context, made once it counts as idle.
  Prepare,
  kCount,
};

std::string_view name(Stage stage);

void set_enabled(bool on);
inline std::atomic<bool> g_enabled{false};
inline bool enabled() { return g_enabled.load(std::memory_order_relaxed); }

void record(Stage stage, std::chrono::nanoseconds elapsed);

// Times a stage from its construction to `finish` (or its end).
class Probe {
 public:
  explicit Probe(Stage stage) : stage_(stage), on_(enabled()) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  ~Probe() { finish(); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  void finish() {
    if (!on_) return;
    on_ = false;
    record(stage_, std::chrono::steady_clock::now() - start_);
  }

 private:
  Stage stage_;
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

// The samples recorded for `stage` since the last take, in microseconds; the record is emptied.
std::vector<double> take_micros(Stage stage);

}  // namespace quorva::isolate::call_stages
