#pragma once
// How long reads hold the store's one connection: each index page read records the time from
// taking the store's mutex to letting it go, while recording is on. It is off unless a benchmark
// turns it on; off, a probe costs one relaxed load.
#include <atomic>
#include <chrono>
#include <vector>

namespace quorva::sqlite::hold_timer {

inline std::atomic<bool> g_enabled{false};
inline bool enabled() { return g_enabled.load(std::memory_order_relaxed); }
void set_enabled(bool on);

void record(std::chrono::nanoseconds held);

// Times a hold from its construction to its end. Made right after the mutex is taken and ended
// right before it is let go.
class Probe {
 public:
  Probe() : on_(enabled()) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  ~Probe() {
    if (on_) record(std::chrono::steady_clock::now() - start_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

 private:
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

// The holds recorded since the last take, in microseconds; the record is emptied.
std::vector<double> take_micros();

}  // namespace quorva::sqlite::hold_timer
