#include "sqlite/hold_timer.h"

#include <mutex>

namespace quorva::sqlite::hold_timer {

namespace {

std::mutex g_mu;
std::vector<double>& samples() {
  static std::vector<double>* s = new std::vector<double>();  // used by pool threads until exit
  return *s;
}

}  // namespace

void set_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

void record(std::chrono::nanoseconds held) {
  const double micros = std::chrono::duration<double, std::micro>(held).count();
  std::lock_guard lock(g_mu);
  samples().push_back(micros);
}

std::vector<double> take_micros() {
  std::lock_guard lock(g_mu);
  std::vector<double> out;
  out.swap(samples());
  return out;
}

}  // namespace quorva::sqlite::hold_timer
