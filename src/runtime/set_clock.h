#pragma once
// A runtime whose wall clock the test chooses: every other service comes from the runtime it
// wraps. Made without a time it follows the wrapped clock until `set` fixes one.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/runtime/runtime.h"

namespace quorva::runtime::testing {

class SetClockRuntime final : public Runtime {
 public:
  explicit SetClockRuntime(RuntimePtr inner) : inner_(std::move(inner)), fixed_(false) {}
  SetClockRuntime(RuntimePtr inner, SystemTime now)
      : inner_(std::move(inner)), now_(now), fixed_(true) {}
  // From now on the wall clock reads `now`.
  void set(SystemTime now) {
    now_ = now;
    fixed_ = true;
  }

  asio::any_io_executor executor() override { return inner_->executor(); }
  std::unique_ptr<SpawnHandle> spawn(TaskName name, Future<void> future) override {
    return inner_->spawn(name, std::move(future));
  }
  using Runtime::spawn;
  std::unique_ptr<SpawnHandle> spawn_thread(std::string name,
                                            std::function<Future<void>()> make) override {
    return inner_->spawn_thread(std::move(name), std::move(make));
  }
  using Runtime::spawn_thread;
  Future<void> wait(Duration d) override { return inner_->wait(d); }
  SystemTime system_time() override { return fixed_ ? now_.load() : inner_->system_time(); }
  Instant monotonic_now() override { return inner_->monotonic_now(); }
  std::unique_ptr<Rng> rng() override { return inner_->rng(); }
  Future<void> settle() override { return inner_->settle(); }

 private:
  RuntimePtr inner_;
  std::atomic<SystemTime> now_{};
  std::atomic<bool> fixed_;
};

}  // namespace quorva::runtime::testing
