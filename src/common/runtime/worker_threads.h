#pragma once
// What a runtime whose executor has several threads offers the hot paths beyond `Runtime`:
// placing new work on a chosen worker thread, and timers that cost no task and throw nothing
// when cancelled. The production runtime implements `WorkerThreads`; the free functions below
// fall back to what any `Runtime` can do (the test runtime's one executor, a timer task on its
// manual clock), so callers never ask which runtime they have.
#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "common/runtime/runtime.h"

namespace quorva::runtime {

// A re-armable one-shot timer bound to one executor (a strand). `arm` calls `fire` on that
// executor once `d` has passed, unless `cancel`, another `arm` or the alarm's destruction comes
// first: a superseded `fire` never runs. Call `arm` and `cancel` from that executor only. A
// cancelled wait ends through an error code, never an exception.
class Alarm {
 public:
  virtual ~Alarm() = default;
  virtual void arm(Duration d, std::function<void()> fire) = 0;
  virtual void cancel() = 0;
};

class WorkerThreads {
 public:
  virtual ~WorkerThreads() = default;
  // The executor of the next worker thread in turn, for work that should spread over the
  // threads rather than stay on the caller's (the connections a listener accepts).
  virtual asio::any_io_executor next_executor() = 0;
  virtual std::unique_ptr<Alarm> make_alarm(const asio::any_io_executor& ex) = 0;
};

// `rt`'s next worker executor, or its one executor.
asio::any_io_executor next_executor(Runtime& rt);
// An alarm on `ex` timed by `rt`'s clock.
std::unique_ptr<Alarm> make_alarm(Runtime& rt, const asio::any_io_executor& ex);

}  // namespace quorva::runtime
