#include "aws_utils/retry.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <random>

#include "aws_utils/http_transport.h"
#include "base/thread_rng/thread_rng.h"

namespace quorva::aws_utils {

namespace asio = boost::asio;

bool is_retryable_answer(uint16_t status, std::string_view code) {
  if (status == 500 || status == 502 || status == 503 || status == 504 || status == 429) {
    return true;
  }
  static constexpr std::string_view kCodes[] = {"Throttling",
                                                "ThrottlingException",
                                                "ThrottledException",
                                                "RequestThrottledException",
                                                "TooManyRequestsException",
                                                "ProvisionedThroughputExceededException",
                                                "TransactionInProgressException",
                                                "RequestLimitExceeded",
                                                "BandwidthLimitExceeded",
                                                "LimitExceededException",
                                                "RequestThrottled",
                                                "SlowDown",
                                                "PriorRequestNotComplete",
                                                "EC2ThrottledException",
                                                "RequestTimeout",
                                                "RequestTimeoutException",
                                                "InternalError"};
  for (std::string_view c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

RetryPolicy::RetryPolicy(RetryConfig config)
    : config_(config), tokens_(std::make_shared<std::atomic<uint32_t>>(config.retry_quota)) {
  if (config_.max_attempts == 0) config_.max_attempts = 1;
}

std::optional<uint32_t> RetryPolicy::take_retry(const errors::Error& failure) const {
  const TransportError* transport = failure.find<TransportError>();
  const uint32_t cost = transport != nullptr && transport->timed_out() ? 10 : 5;
  uint32_t have = tokens_->load();
  while (have >= cost) {
    if (tokens_->compare_exchange_weak(have, have - cost)) return cost;
  }
  return std::nullopt;
}

void RetryPolicy::give_back(uint32_t spent) const {
  const uint32_t amount = spent == 0 ? 1 : spent;
  const uint32_t cap = config_.retry_quota;
  uint32_t have = tokens_->load();
  while (have < cap && !tokens_->compare_exchange_weak(have, std::min(cap, have + amount))) {
  }
}

runtime::Future<void> RetryPolicy::wait_before(uint32_t attempt) const {
  using Nanos = std::chrono::nanoseconds;
  const double base =
      static_cast<double>(std::chrono::duration_cast<Nanos>(config_.initial_backoff).count());
  const double cap =
      static_cast<double>(std::chrono::duration_cast<Nanos>(config_.max_backoff).count());
  const double ceiling = std::min(cap, base * std::pow(2.0, static_cast<double>(attempt - 1)));
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  const Nanos delay(static_cast<int64_t>(jitter(thread_rng::thread_rng()) * ceiling));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quorva::aws_utils
