#include "metrics/clock.h"

namespace quorva::metrics {

std::chrono::nanoseconds SteadyClock::now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

uint64_t SteadyClock::now_millis() const {
  int64_t now_ns = now().count();
  int64_t anchor = anchor_ns_.load(std::memory_order_acquire);
  if (anchor < 0) {
    int64_t expected = -1;
    // The first reader sets the anchor; a racing reader takes the winner's.
    if (anchor_ns_.compare_exchange_strong(expected, now_ns, std::memory_order_acq_rel)) {
      anchor = now_ns;
    } else {
      anchor = expected;
    }
  }
  uint64_t ms = now_ns > anchor ? static_cast<uint64_t>((now_ns - anchor) / 1'000'000) : 0;
  // Never report less than a reading another thread has already seen.
  uint64_t last = last_millis_.load(std::memory_order_relaxed);
  while (ms > last && !last_millis_.compare_exchange_weak(last, ms, std::memory_order_relaxed)) {
  }
  return ms > last ? ms : last;
}

namespace {
SteadyClock& process_steady_clock() {
  static SteadyClock* clock =
      new SteadyClock();  // never destroyed: used from any thread until exit
  return *clock;
}
std::atomic<const Clock*> g_default_clock{nullptr};
}  // namespace

const Clock& default_clock() {
  const Clock* c = g_default_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : process_steady_clock();
}

void set_default_clock(const Clock* clock) {
  g_default_clock.store(clock, std::memory_order_release);
}

}  // namespace quorva::metrics
