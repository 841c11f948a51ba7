#pragma once
// Small pieces shared by the scans of this module: a stream that ends for good at its first
// failure, and the cooperative scheduling check made before handing out each document.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "common/persistence/stream.h"
#include "common/runtime/runtime.h"
#include "common/runtime/task_manager.h"

namespace quorva::table_iteration {

template <typename T>
using Stream = common::persistence::Stream<T>;
template <typename T>
using BoxStream = common::persistence::BoxStream<T>;
template <typename T>
using Future = runtime::Future<T>;

// A stream whose items come from `step`; after `step` ends it or throws, every later `next` gives
// none without calling it again.
template <typename T>
class FusedStream : public Stream<T> {
 public:
  Future<std::optional<T>> next() final {
    if (done_) co_return std::nullopt;
    done_ = true;  // stays set when `step` throws
    std::optional<T> item = co_await step();
    done_ = !item.has_value();
    co_return item;
  }

 protected:
  virtual Future<std::optional<T>> step() = 0;

 private:
  bool done_ = false;
};

// Takes one unit of the current task's cooperative budget; when the budget is spent the task
// first yields once to the executor, so a long scan never starves other tasks.
inline Future<void> cooperative_yield() {
  runtime::TaskContext* cur = runtime::current_task();
  if (cur != nullptr && cur->budget <= 0) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    cur = runtime::current_task();
  }
  if (cur != nullptr) --cur->budget;
}

}  // namespace quorva::table_iteration
