#pragma once
// A stream that ends for good at its first failure, shared by the scans of this module.
#include <optional>

#include "common/persistence/stream.h"
#include "common/runtime/runtime.h"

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

}  // namespace quorva::table_iteration
