#include "common/runtime/async_semaphore.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace quorva::runtime {

std::shared_ptr<AsyncSemaphore::Waiter> AsyncSemaphore::take_or_enqueue() {
  std::lock_guard lock(mu_);
  if (waiters_.empty() && permits_ > 0) {
    --permits_;
    return nullptr;
  }
  auto waiter = std::make_shared<Waiter>();
  waiters_.push_back(waiter);
  return waiter;
}

bool AsyncSemaphore::settle_abandoned(const std::shared_ptr<Waiter>& waiter, bool keep_grant) {
  std::unique_lock lock(mu_);
  if (waiter->granted) {
    if (keep_grant) return true;
    // Granted just as the wait was given up: pass the permit on.
    release_locked(lock);
    return false;
  }
  std::erase(waiters_, waiter);
  return false;
}

Future<void> AsyncSemaphore::acquire() {
  auto waiter = take_or_enqueue();
  if (!waiter) co_return;
  bool cancelled = false;
  try {
    co_await waiter->event->wait();
  } catch (...) {
    cancelled = true;
  }
  if (!cancelled) co_return;
  settle_abandoned(waiter, /*keep_grant=*/false);
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

namespace {
Future<void> sleep_then_settle(Runtime& rt, Duration d) {
  co_await rt.wait(d);
  // A grant made ready at the deadline gets its turn before the time-out is declared.
  co_await rt.settle();
}
}  // namespace

Future<bool> AsyncSemaphore::acquire_for(Runtime& rt, Duration timeout) {
  auto waiter = take_or_enqueue();
  if (!waiter) co_return true;
  try {
    co_await first_of(waiter->event->wait(), sleep_then_settle(rt, timeout));
  } catch (...) {
    // The caller's own task was cancelled: leave the queue and give back a racing grant.
    settle_abandoned(waiter, /*keep_grant=*/false);
    throw;
  }
  co_return settle_abandoned(waiter, /*keep_grant=*/true);
}

bool AsyncSemaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || permits_ == 0) return false;
  --permits_;
  return true;
}

void AsyncSemaphore::release() {
  std::unique_lock lock(mu_);
  release_locked(lock);
}

void AsyncSemaphore::release_locked(std::unique_lock<std::mutex>& lock) {
  if (waiters_.empty()) {
    ++permits_;
    return;
  }
  auto next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  lock.unlock();
  next->event->set();
  lock.lock();
}

size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace quorva::runtime
