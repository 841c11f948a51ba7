#include "common/runtime/worker_threads.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <cstdint>

namespace quorva::runtime {

namespace {

// An alarm for a runtime without timers of its own (the test runtime): a coroutine awaiting
// `Runtime::wait`, started raw on the alarm's executor (not a named task) and stopped by a
// cancellation signal. Only this fallback pays an exception per cancelled wait.
class WaitAlarm final : public Alarm {
 public:
  WaitAlarm(Runtime& rt, asio::any_io_executor ex)
      : rt_(rt), ex_(std::move(ex)), state_(std::make_shared<State>()) {}
  ~WaitAlarm() override { cancel(); }

  void arm(Duration d, std::function<void()> fire) override {
    cancel();
    const uint64_t gen = ++state_->gen;
    auto signal = std::make_shared<asio::cancellation_signal>();
    state_->signal = signal;
    asio::co_spawn(ex_, sleep(rt_.wait(d)),
                   asio::bind_cancellation_slot(
                       signal->slot(), [state = state_, gen, signal, fire = std::move(fire)](
                                           std::exception_ptr error) {
                         if (!error && state->gen == gen) fire();
                       }));
  }

  void cancel() override {
    ++state_->gen;
    if (auto signal = std::move(state_->signal)) signal->emit(asio::cancellation_type::terminal);
  }

 private:
  struct State {
    uint64_t gen = 0;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  static Future<void> sleep(Future<void> timer) { co_await std::move(timer); }

  Runtime& rt_;
  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace

asio::any_io_executor next_executor(Runtime& rt) {
  if (auto* threads = dynamic_cast<WorkerThreads*>(&rt)) return threads->next_executor();
  return rt.executor();
}

std::unique_ptr<Alarm> make_alarm(Runtime& rt, const asio::any_io_executor& ex) {
  if (auto* threads = dynamic_cast<WorkerThreads*>(&rt)) return threads->make_alarm(ex);
  return std::make_unique<WaitAlarm>(rt, ex);
}

}  // namespace quorva::runtime
