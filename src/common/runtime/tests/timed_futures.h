#pragma once
// Futures for tests of task sets: a value or a failure after a wait, and a ticker that runs
// until it is stopped.
#include <chrono>

#include "base/error/error.h"
#include "common/runtime/runtime.h"

namespace quorva::runtime::testing {

inline Future<int> value_after(Runtime& rt, Duration d, int v) {
  co_await rt.wait(d);
  co_return v;
}

inline Future<int> fail_after(Runtime& rt, Duration d, errors::Error e) {
  co_await rt.wait(d);
  throw e;
}

// Ticks `*counter` every 10 ms until stopped.
inline Future<int> ticker(Runtime& rt, int* counter) {
  for (;;) {
    co_await rt.wait(std::chrono::milliseconds(10));
    ++*counter;
  }
}

}  // namespace quorva::runtime::testing
