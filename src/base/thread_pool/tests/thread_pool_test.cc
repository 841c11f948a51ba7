#include "base/thread_pool/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

namespace quorva::thread_pool {
namespace {
namespace thread_pool_test {

TEST(ThreadPool, ForEachRunsEveryIndexOnceOnNamedThreads) {
  auto pool = ThreadPool::build(4, "kmeans-{}");
  std::vector<std::atomic<int>> hits(1000);
  std::mutex mutex;
  std::set<std::string> names;
  pool->for_each(1000, [&](size_t i) {
    hits[i]++;
    char name[16];
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard lock(mutex);
    names.insert(name);
  });
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
  for (const auto& n : names) EXPECT_EQ(n.rfind("kmeans-", 0), 0u) << n;
  pool->for_each(0, [](size_t) { FAIL(); });
}

TEST(ThreadPool, ForEachStopsAtTheFirstError) {
  auto pool = ThreadPool::build(2, "pq-encoding-{}");
  std::atomic<size_t> ran{0};
  EXPECT_THROW(pool->for_each(100000,
                              [&](size_t i) {
                                ran++;
                                if (i == 10) throw std::runtime_error("bad point");
                                // Slow enough that running every index would take seconds.
                                std::this_thread::sleep_for(std::chrono::microseconds(50));
                              }),
               std::runtime_error);
  EXPECT_LT(ran.load(), 100000u);
  // The pool stays usable.
  std::atomic<size_t> after{0};
  pool->for_each(10, [&](size_t) { after++; });
  EXPECT_EQ(after.load(), 10u);
}

TEST(ThreadPool, ScopedJobsRunTogether) {
  auto pool = ThreadPool::build(3, "hnsw-build-{}");
  std::latch all_in(3);
  std::vector<std::function<void()>> jobs;
  // Each job waits for the others: this only ends when all three run at once.
  for (int j = 0; j < 3; ++j) jobs.emplace_back([&] { all_in.arrive_and_wait(); });
  pool->scope(std::move(jobs));
  std::vector<std::function<void()>> too_many(4, [] {});
  EXPECT_THROW(pool->scope(std::move(too_many)), std::invalid_argument);
  EXPECT_THROW(ThreadPool::build(0, "x-{}"), ThreadPoolError);
}

}  // namespace thread_pool_test
}  // namespace
}  // namespace quorva::thread_pool
