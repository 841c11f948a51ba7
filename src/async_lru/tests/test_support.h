#pragma once
// Helpers for the cache tests: values with a chosen size, computations held open by a gate, gets
// run as tasks whose outcome the test reads, and metric readings by cache label.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_lru/metrics.h"
#include "base/error/error.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"

namespace quorva::async_lru::testing {

using runtime::AsyncEvent;
using runtime::Future;

struct Val {
  int id = 0;
  // Shared so that a test can change the size of a value already cached.
  std::shared_ptr<std::atomic<uint64_t>> weight = std::make_shared<std::atomic<uint64_t>>(1);
  uint64_t size() const { return weight->load(); }
};

inline Val val(int id, uint64_t size = 1) {
  Val v;
  v.id = id;
  v.weight->store(size);
  return v;
}

// Counts and holds computations: each one bumps `started`, waits until the gate opens, and then
// produces its value or fails.
struct Gate {
  std::shared_ptr<AsyncEvent> open_event = AsyncEvent::make();
  std::shared_ptr<int> started = std::make_shared<int>(0);
  std::shared_ptr<int> finished = std::make_shared<int>(0);
  // Computations whose frame is gone, however they ended.
  std::shared_ptr<int> exited = std::make_shared<int>(0);
  void open() { open_event->set(); }
};

inline Future<Val> gated(Gate gate, Val v, std::optional<errors::Error> failure) {
  struct Exit {
    int* n;
    ~Exit() { ++*n; }
  } on_exit{gate.exited.get()};
  ++*gate.started;
  co_await gate.open_event->wait();
  ++*gate.finished;
  if (failure) throw *failure;
  co_return v;
}

// A generator for `get`, counting its own calls.
struct Generator {
  Generator(Gate g, Val v, std::optional<errors::Error> f = std::nullopt)
      : gate(std::move(g)), value(std::move(v)), failure(std::move(f)) {}
  Gate gate;
  Val value;
  std::optional<errors::Error> failure;
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  Future<Val> operator()() {
    ++*calls;
    return gated(gate, value, failure);
  }
};

// The outcome of a get run as a task.
struct Outcome {
  bool done = false;
  std::shared_ptr<const Val> value;
  std::optional<std::string> error;
  std::optional<errors::Error> error_value;
};

template <typename Cache, typename Key, typename F>
Future<void> get_into(Cache* cache, Key key, F generator, Outcome* out) {
  try {
    auto pending = cache->get(std::move(key), std::move(generator));
    out->value = co_await std::move(pending);
  } catch (const errors::Error& e) {
    out->error = e.display();
    out->error_value = e;
  }
  out->done = true;
}

inline uint64_t counter(const metrics::Lazy<metrics::CounterVec>& m, std::string_view label) {
  auto s = m->find({std::string(label)});
  return s ? s->value.get() : 0;
}
inline double gauge(const metrics::Lazy<metrics::GaugeVec>& m, std::string_view label) {
  auto s = m->find({std::string(label)});
  return s ? s->value.get() : -1;
}
inline uint64_t samples(const metrics::Lazy<metrics::HistogramVec>& m, std::string_view status,
                        std::string_view label) {
  auto s = m->find({std::string(status), std::string(label)});
  return s ? s->value.count() : 0;
}

// Hit, miss and waiting counters of one cache.
struct Counts {
  uint64_t hit, miss, waiting;
  friend bool operator==(const Counts&, const Counts&) = default;
};
inline Counts counts(std::string_view label) {
  return {counter(ASYNC_LRU_CACHE_HIT_TOTAL, label), counter(ASYNC_LRU_CACHE_MISS_TOTAL, label),
          counter(ASYNC_LRU_CACHE_WAITING_TOTAL, label)};
}
inline std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{hit " << c.hit << ", miss " << c.miss << ", waiting " << c.waiting << "}";
}

}  // namespace quorva::async_lru::testing
