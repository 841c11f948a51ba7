#include "isolate/call_stages.h"

#include <mutex>

namespace quorva::isolate::call_stages {

namespace {

// Enough for minutes of calls; later samples are dropped.
constexpr size_t kMaxSamples = size_t{1} << 22;

struct Samples {
  std::mutex mu;
  std::vector<double> micros;
};

std::array<Samples, static_cast<size_t>(Stage::kCount)>& samples() {
  static auto* all = new std::array<Samples, static_cast<size_t>(Stage::kCount)>();
  return *all;
}

}  // namespace

std::string_view name(Stage stage) {
  switch (stage) {
    case Stage::Queue:
      return "queue and permit";
    case Stage::BeginTx:
      return "begin_tx";
    case Stage::Context:
      return "context";
    case Stage::Scope:
      return "request scope";
    case Stage::ModuleLoad:
      return "module load";
    case Stage::Run:
      return "run";
    case Stage::Syscalls:
      return "syscalls";
    case Stage::Result:
      return "result conversion";
    case Stage::Reply:
      return "reply";
    case Stage::WorkerIdle:
      return "worker between requests";
    case Stage::Prepare:
      return "next fresh context";
    case Stage::kCount:
      break;
  }
  return "unknown";
}

void set_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

void record(Stage stage, std::chrono::nanoseconds elapsed) {
  if (stage >= Stage::kCount) return;
  Samples& s = samples()[static_cast<size_t>(stage)];
  std::lock_guard lock(s.mu);
  if (s.micros.size() < kMaxSamples) s.micros.push_back(static_cast<double>(elapsed.count()) / 1000.0);
}

std::vector<double> take_micros(Stage stage) {
  if (stage >= Stage::kCount) return {};
  Samples& s = samples()[static_cast<size_t>(stage)];
  std::lock_guard lock(s.mu);
  std::vector<double> out;
  out.swap(s.micros);
  return out;
}

}  // namespace quorva::isolate::call_stages
