#include <gtest/gtest.h>

#include "runtime/prod.h"

namespace quorva::runtime {
namespace {

// Run with RUNTIME_WORKER_THREADS=3 and RUNTIME_STACK_SIZE=1048576.
TEST(ProdRuntimeKnobs, WorkerCountAndStackSizeComeFromTheKnobs) {
  auto exec = init_executor();
  EXPECT_EQ(exec->worker_count(), 3u);
  auto rt = ProdRuntime::make(exec);
  size_t stack = rt->block_on("main", []() -> Future<size_t> {
    pthread_attr_t attr;
    size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    co_return size;
  }());
  // block_on runs its future on a worker, whose stack is 1 MiB.
  EXPECT_EQ(stack, 1048576u);
  auto thread_stack = std::make_shared<size_t>(0);
  auto h = rt->spawn_thread("isolate", [thread_stack]() -> Future<void> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, thread_stack.get());
    pthread_attr_destroy(&attr);
    co_return;
  });
  rt->block_on("main", h->join());
  EXPECT_EQ(*thread_stack, 1048576u);
}

}  // namespace
}  // namespace quorva::runtime
