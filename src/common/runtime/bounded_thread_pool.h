#pragma once
// BoundedThreadPool: runs blocking work (search segment reads, index merges, archive fetches) on a
// bounded set of dedicated OS threads while the caller awaits the result, so that the executor's
// threads never stall.
//
// Work waits in a CoDel queue (codel_queue.h): under overload new work is served first, and work
// that waited past its deadline is answered with `ExpiredInQueue` instead of being run. One
// scheduler task (named after the pool) takes work from the queue only once a worker is free and
// hands it over; worker threads ("bounded_thread_pool") are started one at a time as demand grows,
// up to `max_workers`, each running one piece of work at a time, and are then kept. The most
// recently freed worker is reused first.
//
// Failures a caller may receive besides the work's own (which arrive unchanged): `QueueFull` (at
// once, when `queue_size` requests are waiting), `ExpiredInQueue`, and `ResultChannelClosed` when
// the request was dropped unanswered: the pool shut down (its last copy went away) while the
// request waited, or the worker thread running it ended before it finished. A worker thread that
// ends while the pool is alive is replaced by a fresh thread, so the work still queued goes on
// being served.
//
// Copies of a pool share everything; when the last copy goes, the scheduler stops, the worker
// threads are asked to stop (synchronous work in progress runs to its end) and queued requests are
// answered with `ResultChannelClosed`.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/runtime/codel_queue.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"

namespace quorva::runtime {

// The result of a request never arrived: the request was dropped unanswered.
class ResultChannelClosed final : public errors::ErrorObjectBase<ResultChannelClosed> {
 public:
  std::string display() const override { return "channel closed"; }
  errors::Error to_error() const { return errors::Error(*this); }
};

// One unit of work in a pool's queue: a one-shot function of an optional `ExpiredInQueue` that
// returns the computation to await. Without `ExpiredInQueue` the computation performs the work and
// delivers its result to the waiting caller; with it, it delivers that failure and performs nothing.
// A request dropped without being called answers its caller with `ResultChannelClosed`.
class Request {
 public:
  class Job {
   public:
    virtual ~Job() = default;
    // Called at most once; the job outlives the returned computation.
    virtual Future<void> run(std::optional<ExpiredInQueue> expired) = 0;
  };

  Request() = default;
  explicit Request(std::unique_ptr<Job> job) : job_(std::move(job)) {}
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;

  // Consumes the request; the computation owns the job.
  Future<void> operator()(std::optional<ExpiredInQueue> expired) && { return run_owned(std::move(job_), expired); }
  explicit operator bool() const { return job_ != nullptr; }

 private:
  static Future<void> run_owned(std::unique_ptr<Job> job, std::optional<ExpiredInQueue> expired) {
    co_await job->run(expired);
  }
  std::unique_ptr<Job> job_;
};

namespace pool_detail {

// The value or the failure of one request.
template <typename R>
struct Outcome {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::optional<Value> value;
  std::exception_ptr error;
};

template <typename R, typename Compute>
class Job final : public Request::Job {
 public:
  Job(Compute compute, OneShotSender<Outcome<R>> result, log::SpanRef span)
      : compute_(std::move(compute)), result_(std::move(result)), span_(std::move(span)) {}

  Future<void> run(std::optional<ExpiredInQueue> expired) override {
    Outcome<R> out;
    if (expired) {
      out.error = std::make_exception_ptr(expired->to_error());
    } else {
      // The work runs inside the span of the caller that submitted it.
      log::SpanGuard guard(span_);
      try {
        if constexpr (std::is_void_v<R>) {
          co_await (*compute_)();
          out.value.emplace();
        } else {
          out.value.emplace(co_await (*compute_)());
        }
      } catch (...) {
        out.error = std::current_exception();
      }
    }
    // What the work holds (a segment, a file) is let go before the caller is answered: once it
    // has its result nothing of the work is left on this thread, which may still be running when
    // the program ends.
    compute_.reset();
    // The caller may be gone; its result is then discarded.
    (void)result_.send(std::move(out));
  }

 private:
  std::optional<Compute> compute_;
  OneShotSender<Outcome<R>> result_;
  log::SpanRef span_;
};

// Calls a synchronous function as a computation; the function runs when the computation starts.
template <typename R, typename F>
struct SyncCompute {
  F f;
  Future<R> operator()() { return call(this); }

 private:
  static Future<R> call(SyncCompute* self) {
    if constexpr (std::is_void_v<R>) {
      self->f();
      co_return;
    } else {
      co_return self->f();
    }
  }
};

template <typename R>
Future<R> await_outcome(OneShotReceiver<Outcome<R>> result) {
  std::optional<Outcome<R>> out = co_await result.recv();
  if (!out) throw ResultChannelClosed().to_error();
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

template <typename R, typename Compute>
Future<R> submit(CoDelQueueSender<Request> sender, Compute compute) {
  auto [tx, rx] = oneshot<Outcome<R>>();
  bool accepted = sender.try_send(
      Request(std::make_unique<Job<R, Compute>>(std::move(compute), std::move(tx), log::current_span())));
  if (!accepted) throw QueueFull().to_error();
  // The caller waits without holding the pool, so that the pool can shut down meanwhile.
  { CoDelQueueSender<Request> release = std::move(sender); }
  if constexpr (std::is_void_v<R>) {
    co_await await_outcome<R>(std::move(rx));
  } else {
    co_return co_await await_outcome<R>(std::move(rx));
  }
}

class Scheduler;

}  // namespace pool_detail

class BoundedThreadPool {
 public:
  // Makes the queue (capacity `queue_size`, expirations from the CODEL_QUEUE_* knobs) and spawns
  // the scheduler task named `name`; starts no thread itself. `max_workers` below 1 counts as 1.
  BoundedThreadPool(RuntimePtr rt, size_t queue_size, size_t max_workers, TaskName name);
  // As above with explicit queue expirations.
  BoundedThreadPool(RuntimePtr rt, size_t queue_size, size_t max_workers, TaskName name, Duration idle_expiration,
                    Duration congested_expiration);

  // Runs `f()` on a worker thread and returns its value or rethrows its failure; or fails with a
  // pool failure (see the file comment). Submission happens when the returned future is awaited.
  template <typename F>
  Future<std::invoke_result_t<F&>> execute(F f) {
    using R = std::invoke_result_t<F&>;
    return pool_detail::submit<R>(sender_, pool_detail::SyncCompute<R, F>{std::move(f)});
  }

  // Makes the computation `f()` on a worker thread and awaits it there (it may await asynchronous
  // operations).
  template <typename F>
  Future<typename std::invoke_result_t<F&>::value_type> execute_async(F f) {
    using R = typename std::invoke_result_t<F&>::value_type;
    return pool_detail::submit<R>(sender_, std::move(f));
  }

  TaskName name() const { return name_; }

 private:
  struct ScheduleHandle;

  CoDelQueueSender<Request> sender_;
  std::shared_ptr<ScheduleHandle> handle_;
  TaskName name_;
};

}  // namespace quorva::runtime
