#include "runtime/testing.h"

#include <boost/asio/post.hpp>

#include "base/error/panic.h"

namespace quorva::runtime {

namespace {

class SeededRng final : public Rng {
 public:
  SeededRng(std::shared_ptr<std::mutex> mu, std::shared_ptr<std::mt19937_64> gen)
      : mu_(std::move(mu)), gen_(std::move(gen)) {}
  uint32_t next_u32() override { return static_cast<uint32_t>(next_u64() >> 32); }
  uint64_t next_u64() override {
    std::lock_guard lock(*mu_);
    return (*gen_)();
  }
  void fill_bytes(std::span<uint8_t> out) override {
    std::lock_guard lock(*mu_);
    for (size_t i = 0; i < out.size(); i += 8) {
      uint64_t v = (*gen_)();
      for (size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
  }

 private:
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<std::mt19937_64> gen_;
};

Future<void> call_thread_function(std::function<Future<void>()> make) { co_await make(); }

// 2024-01-01 00:00:00 UTC.
constexpr int64_t kDefaultWallStartSecs = 1704067200;

}  // namespace

std::shared_ptr<TestRuntime> TestRuntime::make(uint64_t seed, std::optional<SystemTime> wall_start) {
  return std::shared_ptr<TestRuntime>(new TestRuntime(
      seed, wall_start.value_or(SystemTime(std::chrono::seconds(kDefaultWallStartSecs)))));
}

TestRuntime::TestRuntime(uint64_t seed, SystemTime wall_start)
    : work_(ctx_.get_executor()),
      // An arbitrary origin well away from zero, so that instants minus durations stay valid.
      start_(Instant(std::chrono::hours(24 * 365))),
      now_(start_),
      wall_start_(wall_start),
      rng_mu_(std::make_shared<std::mutex>()),
      rng_(std::make_shared<std::mt19937_64>(seed)) {}

TestRuntime::~TestRuntime() {
  work_.reset();
  ctx_.stop();
}

std::unique_ptr<SpawnHandle> TestRuntime::spawn(TaskName name, Future<void> future) {
  return spawn_named(executor(), name, std::move(future));
}

std::unique_ptr<SpawnHandle> TestRuntime::spawn_thread(std::string /*name*/, std::function<Future<void>()> make) {
  return spawn_named(executor(), "test_runtime_thread", call_thread_function(std::move(make)));
}

Future<void> TestRuntime::wait(Duration d) {
  std::lock_guard lock(mu_);
  auto deadline = now_ + std::max(d, Duration::zero());
  auto key = std::make_pair(deadline, next_seq_++);
  auto fired = AsyncEvent::make();
  timers_.emplace(key, Timer{fired});
  return wait_on(key, std::move(fired));
}

Future<void> TestRuntime::wait_on(std::pair<Instant, uint64_t> key, std::shared_ptr<AsyncEvent> fired) {
  std::exception_ptr err;
  try {
    co_await fired->wait();
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    std::lock_guard lock(mu_);
    timers_.erase(key);
    std::rethrow_exception(err);
  }
}

SystemTime TestRuntime::system_time() {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<SystemTime::duration>(now_ - start_);
}

Instant TestRuntime::monotonic_now() {
  std::lock_guard lock(mu_);
  return now_;
}

std::unique_ptr<Rng> TestRuntime::rng() { return std::make_unique<SeededRng>(rng_mu_, rng_); }

Future<void> TestRuntime::settle() {
  auto ev = AsyncEvent::make();
  {
    std::lock_guard lock(mu_);
    idle_waiters_.push_back(ev);
  }
  co_await ev->wait();
}

void TestRuntime::run_until_idle() {
  for (;;) {
    if (ctx_.poll() > 0) continue;
    std::vector<std::shared_ptr<AsyncEvent>> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_waiters_);
    }
    if (idle.empty()) return;
    for (auto& ev : idle) ev->set();
  }
}

bool TestRuntime::fire_due() {
  std::vector<std::shared_ptr<AsyncEvent>> due;
  {
    std::lock_guard lock(mu_);
    while (!timers_.empty() && timers_.begin()->first.first <= now_) {
      due.push_back(timers_.begin()->second.fired);
      timers_.erase(timers_.begin());
    }
  }
  for (auto& ev : due) ev->set();
  return !due.empty();
}

std::optional<Instant> TestRuntime::next_deadline() const {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

void TestRuntime::advance(Duration d) {
  Instant target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  run_until_idle();
  for (;;) {
    auto next = next_deadline();
    if (!next || *next > target) break;
    {
      std::lock_guard lock(mu_);
      if (*next > now_) now_ = *next;
    }
    fire_due();
    run_until_idle();
  }
  {
    std::lock_guard lock(mu_);
    if (target > now_) now_ = target;
  }
  run_until_idle();
}

void TestRuntime::drive(const std::function<bool()>& done) {
  for (;;) {
    // One handler at a time, so that a task that always has more ready work (a busy loop that
    // yields) cannot keep `done` from being seen.
    if (done()) return;
    if (ctx_.poll_one() > 0) continue;
    std::vector<std::shared_ptr<AsyncEvent>> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_waiters_);
    }
    if (!idle.empty()) {
      for (auto& ev : idle) ev->set();
      continue;
    }
    if (auto next = next_deadline()) {
      {
        std::lock_guard lock(mu_);
        if (*next > now_) now_ = *next;
      }
      fire_due();
      continue;
    }
    // Nothing ready and no timer: only another thread could still make progress. Give it a
    // bounded, real wait before declaring the future stuck.
    if (ctx_.run_one_for(std::chrono::seconds(5)) == 0 && !done()) {
      throw errors::Error("block_on: the future can make no progress (nothing ready, no timer pending)");
    }
  }
}

size_t TestRuntime::pending_timers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

Duration TestRuntime::elapsed() const {
  std::lock_guard lock(mu_);
  return now_ - start_;
}

}  // namespace quorva::runtime
