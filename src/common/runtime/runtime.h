#pragma once
// The one interface through which components start tasks and threads, sleep, read clocks and draw
// randomness (no other code reads a clock or a random source): the production runtime
// (runtime/prod.h) uses the real ones, the test runtime (runtime/testing.h) a manual clock.
// Where a task runs: in production, on the worker thread that spawned it (a spawn from any other
// thread goes to the next worker in turn), on a strand of its own, every step on that thread. It
// never moves: work leaves its thread only where it must (a blocking pool, an isolate thread, the
// committer), and the result resumes the task on its own strand and thread. Tests: one thread.
// Futures are lazy Boost.Asio coroutines (`boost::asio::awaitable<T>`). A coroutine made by
// calling a capturing lambda refers to the lambda object: never spawn `[x]() -> awaitable<void>
// {...}()` on a temporary lambda; pass the captures as parameters, or use the `spawn` overload.
// Errors are `quorva::errors::Error` exceptions. Cancellation follows Asio: a task asked to stop
// sees `boost::asio::error::operation_aborted` thrown at its current or next suspension point.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error/error.h"

namespace quorva::runtime {

namespace asio = boost::asio;

template <typename T>
using Future = asio::awaitable<T>;

using Duration = std::chrono::nanoseconds;
using SystemTime = std::chrono::system_clock::time_point;
// A reading of the runtime's monotonic clock: only comparisons and differences mean anything.
using Instant = std::chrono::steady_clock::time_point;

// A task name: static text fixed in the code (see task_names.h). It selects the task's monitor.
using TaskName = std::string_view;

// The short form of a duration: "15s", "1.5s", "250ms", "1.5µs", "0ns". Negative durations
// (which the runtime never produces) print with a leading "-".
std::string format_duration_short(Duration d);

// ---------------------------------------------------------------------------------------------
// UnixTimestamp: wall-clock time as a non-negative duration since 1970-01-01 00:00:00 UTC.
//
// Arithmetic never ends the process: durations often come from outside (request arguments,
// stored records), so a result out of range throws an `Error` ("overflow when adding durations",
// "overflow when subtracting durations"); the `checked_*` forms return none instead.
class UnixTimestamp {
 public:
  static constexpr uint32_t kNanosPerSecond = 1'000'000'000;

  constexpr UnixTimestamp() = default;
  // Throws when `nanos` is not below one second.
  static UnixTimestamp from_parts(uint64_t seconds, uint32_t nanos);
  static constexpr UnixTimestamp from_secs(uint64_t seconds) { return UnixTimestamp(seconds, 0); }
  // Rounded to the nearest nanosecond. Errors: "cannot convert float seconds to Duration: value is
  // negative"; "cannot convert float seconds to Duration: value is either too big or NaN".
  static UnixTimestamp from_secs_f64(double seconds);
  // None before the epoch.
  static std::optional<UnixTimestamp> from_system_time(SystemTime t);
  // Nanoseconds since the epoch (must not be negative: throws otherwise).
  static UnixTimestamp from_nanos(int64_t nanos);

  uint64_t seconds() const { return seconds_; }
  uint32_t subsec_nanos() const { return nanos_; }

  // The duration from `earlier` to this one; none when `earlier` is later, or when the
  // difference does not fit a `Duration` (about 292 years).
  std::optional<Duration> checked_sub(UnixTimestamp earlier) const;
  // None when the result would leave [epoch, 2^64 - 1 seconds]. Negative durations move back.
  std::optional<UnixTimestamp> checked_add(Duration d) const;
  std::optional<UnixTimestamp> checked_sub_duration(Duration d) const;
  // Throwing forms of the above.
  UnixTimestamp add(Duration d) const;
  UnixTimestamp sub(Duration d) const;
  UnixTimestamp operator+(Duration d) const { return add(d); }
  UnixTimestamp operator-(Duration d) const { return sub(d); }

  // Throws when the point is beyond what the system clock type holds (after the year 2262).
  SystemTime as_system_time() const;
  // seconds * 1000 + nanos / 10^6. Error: "out of range integral type conversion attempted".
  uint64_t as_ms_since_epoch() const;
  // Nanoseconds since the epoch; throws the same error when above 2^63 - 1.
  int64_t as_nanos() const;

  // "UnixTimestamp(1.5s)".
  std::string debug_string() const;

  friend constexpr auto operator<=>(const UnixTimestamp&, const UnixTimestamp&) = default;
  friend constexpr bool operator==(const UnixTimestamp&, const UnixTimestamp&) = default;

 private:
  constexpr UnixTimestamp(uint64_t s, uint32_t n) : seconds_(s), nanos_(n) {}
  uint64_t seconds_ = 0;
  uint32_t nanos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Failures of this layer. Both become the root of a new error chain (`to_error()`), so callers
// tell a timeout or a cancelled join from other failures with `error.find<TimeoutError>()`.

class TimeoutError final : public errors::ErrorObjectBase<TimeoutError> {
 public:
  TimeoutError(std::string_view description, Duration duration)
      : description_(description), duration_(duration) {}
  // "'mutation' timeout after 60s".
  std::string display() const override;
  // "TimeoutError { description: \"mutation\", duration: 60s }".
  std::string debug_string() const;
  std::string_view description() const { return description_; }
  Duration duration() const { return duration_; }
  errors::Error to_error() const { return errors::Error(*this); }

 private:
  std::string_view description_;
  Duration duration_;
};

class JoinError final : public errors::ErrorObjectBase<JoinError> {
 public:
  enum class Kind { Canceled, Panicked };
  static JoinError canceled() { return JoinError(Kind::Canceled, {}); }
  // `rendering` is the failure's full form (message followed by its causes).
  static JoinError panicked(std::string rendering) { return JoinError(Kind::Panicked, std::move(rendering)); }

  Kind kind() const { return kind_; }
  bool is_canceled() const { return kind_ == Kind::Canceled; }
  // "Future canceled" / "Future panicked: {}".
  std::string display() const override;
  // "Canceled" / "Panicked(...)".
  std::string debug_string() const;
  errors::Error to_error() const { return errors::Error(*this); }

 private:
  JoinError(Kind kind, std::string rendering) : kind_(kind), rendering_(std::move(rendering)) {}
  Kind kind_;
  std::string rendering_;
};

// ---------------------------------------------------------------------------------------------
// The owned handle of a spawned task or thread. One owner: `shutdown` and `join` need exclusive
// access (share one behind a lock). Destroying a handle that was not detached asks the work to
// stop, as `shutdown` does, without waiting for it.
class SpawnHandle {
 public:
  virtual ~SpawnHandle() = default;
  // Asks the work to stop and returns at once; asking again does nothing more.
  virtual void shutdown() = 0;
  // Completes when the work has ended: normally when it ran to its end; throws an `Error` whose
  // root is `JoinError::Canceled` when `shutdown` stopped it first. Once it has completed, a
  // further join completes at once with success.
  virtual Future<void> join() = 0;
  // Whether the work has ended (an outcome is waiting for `join`).
  virtual bool is_finished() const = 0;
  // Lets the work run on to its natural end, unobserved. The handle must be destroyed next; any
  // other use after `detach` is a broken invariant ("shutdown after detach", "poll after detach").
  virtual void detach() = 0;
};

// Detaches and frees a handle.
inline void detach(std::unique_ptr<SpawnHandle> handle) {
  if (handle) handle->detach();
}

// ---------------------------------------------------------------------------------------------
// A random generator handle. Cryptographically secure in production. Also usable as a standard
// UniformRandomBitGenerator (std::shuffle, distributions).
class Rng {
 public:
  using result_type = uint64_t;
  virtual ~Rng() = default;
  virtual uint32_t next_u32() = 0;
  virtual uint64_t next_u64() = 0;
  virtual void fill_bytes(std::span<uint8_t> out) = 0;

  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() { return next_u64(); }
};

using Uuid = std::array<uint8_t, 16>;
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case hexadecimal.
std::string format_uuid(const Uuid& uuid);

// ---------------------------------------------------------------------------------------------
class Runtime {
 public:
  virtual ~Runtime() = default;

  // The executor tasks run on: for channels and other I/O objects. Timers must come from `wait`.
  virtual asio::any_io_executor executor() = 0;

  // Starts `future` as a named task (task_manager.h) and returns its handle.
  virtual std::unique_ptr<SpawnHandle> spawn(TaskName name, Future<void> future) = 0;
  // The same for a callable returning the future; the callable is kept alive until the future
  // ends, so a capturing coroutine lambda is safe here.
  template <typename F>
    requires std::invocable<F&> && std::same_as<std::invoke_result_t<F&>, Future<void>>
  std::unique_ptr<SpawnHandle> spawn(TaskName name, F f) {
    return spawn(name, call_keeping(std::move(f)));
  }
  // Spawns as `spawn` does and detaches the handle at once.
  void spawn_background(TaskName name, Future<void> future) { detach(spawn(name, std::move(future))); }
  template <typename F>
    requires std::invocable<F&> && std::same_as<std::invoke_result_t<F&>, Future<void>>
  void spawn_background(TaskName name, F f) {
    detach(spawn(name, call_keeping(std::move(f))));
  }

  // Calls `make` on a new OS thread named `name` and runs the future it returns there to its end
  // (the thread can use the executor's timers and spawn tasks). The function object is kept alive
  // until its future has ended.
  virtual std::unique_ptr<SpawnHandle> spawn_thread(std::string name,
                                                    std::function<Future<void>()> make) = 0;
  template <typename F>
    requires(!std::is_copy_constructible_v<std::decay_t<F>>) && std::invocable<std::decay_t<F>&>
  std::unique_ptr<SpawnHandle> spawn_thread(std::string name, F&& make) {
    auto shared = std::make_shared<std::decay_t<F>>(std::forward<F>(make));
    return spawn_thread(std::move(name), std::function<Future<void>()>([shared] { return (*shared)(); }));
  }

  // Completes once `d`, counted from this call, has passed. The deadline is fixed here, not when
  // the future is first awaited. Cancellable (throws operation_aborted when cancelled).
  virtual Future<void> wait(Duration d) = 0;

  virtual SystemTime system_time() = 0;
  virtual Instant monotonic_now() = 0;
  // The wall clock minus the epoch; a wall clock before the epoch is fatal ("Failed to compute
  // unix timestamp").
  UnixTimestamp unix_timestamp();

  virtual std::unique_ptr<Rng> rng() = 0;
  // A random version-4 UUID drawn from `rng`.
  Uuid new_uuid_v4();

  // Resumes the caller once the work that is ready now has had its turn. The test runtime resumes
  // it only when nothing else can run before its clock moves; the production runtime yields once.
  // `with_timeout` uses it so that an operation finishing at the deadline wins over the timer.
  virtual Future<void> settle() = 0;

 private:
  template <typename F>
  static Future<void> call_keeping(F f) {
    co_await f();
  }
};

using RuntimePtr = std::shared_ptr<Runtime>;

// ---------------------------------------------------------------------------------------------
// Runs `op` under a time limit. The limit counts from the first time the returned future runs.
// The operation's output (value or failure) is returned unchanged, also when it becomes ready at
// the same moment as the deadline; otherwise the operation is cancelled, waited for, and the
// result is an `Error` whose root is `TimeoutError{description, duration}`.
// `description` must be static text. Await this from a task of the runtime (its strand).
template <typename T>
Future<T> with_timeout(Runtime& rt, std::string_view description, Duration duration, Future<T> op);

namespace detail {

template <typename T>
struct Boxed {
  std::optional<T> value;
};

// The awaited value is first bound to a local: g++ 12 destroys the temporary of a co_await that
// sits inside a braced initializer twice.
template <typename T>
Future<Boxed<T>> boxed(Future<T> f) {
  T value = co_await std::move(f);
  Boxed<T> out;
  out.value.emplace(std::move(value));
  co_return out;
}
inline Future<Boxed<std::monostate>> boxed(Future<void> f) {
  co_await std::move(f);
  co_return Boxed<std::monostate>{std::monostate{}};
}

inline Future<void> timer_then_settle(Runtime& rt, Future<void> timer) {
  co_await std::move(timer);
  // Give an operation that became ready at the deadline its turn before the timer is declared
  // the winner.
  co_await rt.settle();
}

}  // namespace detail

template <typename T>
Future<T> with_timeout(Runtime& rt, std::string_view description, Duration duration, Future<T> op) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = rt.wait(duration);
  auto [order, op_error, op_result, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::boxed(std::move(op)), asio::deferred),
          asio::co_spawn(ex, detail::timer_then_settle(rt, std::move(timer)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else {
      co_return std::move(*op_result.value);
    }
  }
  if (timer_error) std::rethrow_exception(timer_error);  // the caller itself was cancelled
  throw TimeoutError(description, duration).to_error();
}

// Runs both waits until the first one finishes, cancels the other and answers which finished
// first (0 or 1). A failure of the first one (the caller's own cancellation) is rethrown; the
// loser's cancellation is not.
inline Future<size_t> first_of(Future<void> a, Future<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, a_error, b_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(a), asio::deferred),
          asio::co_spawn(ex, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  const size_t winner = order[0];
  std::exception_ptr error = winner == 0 ? a_error : b_error;
  if (error) std::rethrow_exception(error);
  co_return winner;
}

// ---------------------------------------------------------------------------------------------
// The clock handed to the rate limiter.
class RateLimiterInstant {
 public:
  RateLimiterInstant() = default;
  explicit RateLimiterInstant(Instant at) : at_(at) {}
  Instant instant() const { return at_; }
  // Nanoseconds from `earlier` to this one; 0 when `earlier` is not before this one.
  uint64_t duration_since(RateLimiterInstant earlier) const;
  // The instant `nanos` later (saturating at the clock's end).
  RateLimiterInstant add(uint64_t nanos) const;
  friend auto operator<=>(const RateLimiterInstant&, const RateLimiterInstant&) = default;

 private:
  Instant at_{};
};

class RuntimeClock {
 public:
  explicit RuntimeClock(RuntimePtr rt) : rt_(std::move(rt)) {}
  RateLimiterInstant now() const { return RateLimiterInstant(rt_->monotonic_now()); }

 private:
  RuntimePtr rt_;
};

}  // namespace quorva::runtime

template <>
struct std::hash<quorva::runtime::UnixTimestamp> {
  size_t operator()(const quorva::runtime::UnixTimestamp& t) const noexcept {
    return std::hash<uint64_t>{}(t.seconds() * 1'000'000'007ULL ^ t.subsec_nanos());
  }
};
