#pragma once
// The retry policy the AWS clients share ("standard" mode): at most `max_attempts` attempts per
// request, the first included; a failed attempt that may be retried is tried again after a
// random delay of up to min(initial_backoff * 2^n, max_backoff), while the client's retry quota
// lasts. Transport failures, the answers 500, 502, 503, 504 and 429, and the services' throttling
// and time-out error codes may be retried; nothing else is.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/runtime/runtime.h"

namespace quorva::aws_utils {

struct RetryConfig {
  uint32_t max_attempts = 3;
  runtime::Duration initial_backoff = std::chrono::seconds(1);
  runtime::Duration max_backoff = std::chrono::seconds(20);
  // The client's retry quota: a retry costs 5 tokens (10 after a time-out) and is not made when
  // fewer are left; a request that succeeds gives back what its retries cost, or 1 token when it
  // needed none, up to the starting amount. A failing service so gets fewer and fewer retries.
  uint32_t retry_quota = 500;
};

// Whether an error answer may be retried: by its status, or by the service's error code.
bool is_retryable_answer(uint16_t status, std::string_view code);

// One client's retry quota, shared by all its requests (and the copies of the policy).
class RetryPolicy {
 public:
  explicit RetryPolicy(RetryConfig config);

  const RetryConfig& config() const { return config_; }

  // Runs `attempt` until it succeeds, `retryable` refuses its failure, `max_attempts` (at most
  // the configured number) are used up or the quota is spent; then throws the last failure.
  template <typename T>
  runtime::Future<T> run(std::function<runtime::Future<T>()> attempt,
                         std::function<bool(const errors::Error&)> retryable,
                         uint32_t max_attempts) const;

 private:
  // The cost of retrying after `failure`, taken from the quota; none when too few are left.
  std::optional<uint32_t> take_retry(const errors::Error& failure) const;
  void give_back(uint32_t spent) const;
  runtime::Future<void> wait_before(uint32_t attempt) const;

  RetryConfig config_;
  std::shared_ptr<std::atomic<uint32_t>> tokens_;
};

template <typename T>
runtime::Future<T> RetryPolicy::run(std::function<runtime::Future<T>()> attempt,
                                    std::function<bool(const errors::Error&)> retryable,
                                    uint32_t max_attempts) const {
  if (max_attempts > config_.max_attempts) max_attempts = config_.max_attempts;
  uint32_t spent = 0;
  for (uint32_t n = 1;; ++n) {
    std::optional<errors::Error> failure;
    try {
      T out = co_await attempt();
      give_back(spent);
      co_return out;
    } catch (const errors::Error& e) {
      failure = e;
    }
    if (n >= max_attempts || !retryable(*failure)) throw std::move(*failure);
    const std::optional<uint32_t> cost = take_retry(*failure);
    if (!cost) throw std::move(*failure);
    spent += *cost;
    co_await wait_before(n);
  }
}

}  // namespace quorva::aws_utils
