#include "search_index_workers/retriable_worker.h"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <optional>

#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search_index_workers {

namespace {
constexpr std::string_view kTarget = "search_index_workers";

bool is_overload(const errors::Error& e) {
  return errors::is_overloaded(e) || errors::is_operational_internal_server_error(e);
}
}  // namespace

bool count_failure(const errors::Error& e, FailureCounts& counts, uint64_t occ_max_retries) {
  if (errors::is_occ(e)) {
    ++counts.occ;
    if (counts.occ <= occ_max_retries) return true;
    return is_overload(e) && counts.overloaded <= kMaxExpectedOverloads;
  }
  if (is_overload(e)) {
    ++counts.overloaded;
    counts.occ = 0;
    return counts.overloaded <= kMaxExpectedOverloads;
  }
  return false;
}

runtime::Future<void> retry_loop_expect_occs_and_overloaded(
    std::string name, runtime::RuntimePtr rt, runtime::Duration start_delay,
    runtime::Duration initial, runtime::Duration max, std::shared_ptr<RetriableWorker> worker) {
  log::info(kTarget, "Starting {}", name);
  co_await rt->wait(start_delay);
  sync_types::Backoff backoff(sync_types::Duration::from_chrono(initial),
                              sync_types::Duration::from_chrono(max));
  FailureCounts counts;
  const uint64_t occ_max_retries = common::knobs::UDF_EXECUTOR_OCC_MAX_RETRIES.get();
  for (;;) {
    std::optional<errors::Error> failure;
    try {
      co_await worker->work_loop(name, rt, backoff);
    } catch (const boost::system::system_error&) {
      // The task is being aborted.
      throw;
    } catch (...) {
      failure.emplace(errors::current_exception_as_error());
    }
    if (!failure) {
      counts = FailureCounts{};
      continue;
    }
    failure->context(fmt::format("{} died", name));
    const bool expected = count_failure(*failure, counts, occ_max_retries);
    if (!expected) co_await errors::report_error(*failure);
    std::unique_ptr<runtime::Rng> rng = rt->rng();
    const sync_types::Duration delay = backoff.fail(*rng);
    const auto to_ms = [](std::chrono::nanoseconds d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    log::error(kTarget,
               "{} died, num_failures: {}. Backing off for {}ms (max: {}ms), expected: {}: {}",
               name, backoff.failures(), to_ms(delay.to_chrono()), to_ms(max), expected,
               failure->chain());
    co_await rt->wait(delay.to_chrono());
  }
}

runtime::Duration jittered(runtime::Duration d, uint32_t random) {
  const double u = static_cast<double>(random >> 8) / static_cast<double>(1u << 24);
  const double secs = std::chrono::duration<double>(d).count();
  const auto jitter = std::chrono::duration_cast<runtime::Duration>(
      std::chrono::duration<double>(secs * u));
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const runtime::Duration rest = d - whole;
  runtime::Duration half = std::chrono::seconds(whole.count() / 2) + rest / 2;
  if (whole.count() % 2 == 1) half += std::chrono::nanoseconds(500'000'000);
  return half + jitter;
}

runtime::Future<void> timeout_with_jitter(runtime::RuntimePtr rt, runtime::Duration d) {
  const uint32_t random = rt->rng()->next_u32();
  co_await rt->wait(jittered(d, random));
}

}  // namespace quorva::search_index_workers
