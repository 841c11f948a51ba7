#pragma once
// The asynchronous streams that persistence reads return: a stream hands out its items one at a
// time through `next()`, which gives none at its end. A failure is thrown from `next()` as an
// `errors::Error`; the stream has then ended and every later `next()` gives none.
//
// Streams are owned through `BoxStream` (one owner, may be moved to another task). Dropping a
// stream before its end abandons the rest of the read.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/runtime/runtime.h"

namespace quorva::common::persistence {

template <typename T>
class Stream {
 public:
  virtual ~Stream() = default;
  virtual runtime::Future<std::optional<T>> next() = 0;
};

template <typename T>
using BoxStream = std::unique_ptr<Stream<T>>;

namespace detail {

template <typename T>
class VectorStream final : public Stream<T> {
 public:
  explicit VectorStream(std::vector<T> items) : items_(std::move(items)) {}
  runtime::Future<std::optional<T>> next() override {
    if (pos_ >= items_.size()) co_return std::nullopt;
    co_return std::move(items_[pos_++]);
  }

 private:
  std::vector<T> items_;
  size_t pos_ = 0;
};

// Calls `step` for each item; the first failure (or none) ends the stream for good.
template <typename T>
class FnStream final : public Stream<T> {
 public:
  using Step = std::function<runtime::Future<std::optional<T>>()>;
  explicit FnStream(Step step) : step_(std::move(step)) {}
  runtime::Future<std::optional<T>> next() override {
    if (done_) co_return std::nullopt;
    done_ = true;  // stays set when `step_` throws
    std::optional<T> item = co_await step_();
    done_ = !item.has_value();
    co_return item;
  }

 private:
  Step step_;
  bool done_ = false;
};

}  // namespace detail

// A stream over items already in memory, in their order.
template <typename T>
BoxStream<T> stream_from_vector(std::vector<T> items) {
  return std::make_unique<detail::VectorStream<T>>(std::move(items));
}

// A stream whose items come from repeated calls of `step` (none ends it). The function object
// lives in the stream, so a capturing lambda is safe here.
template <typename T>
BoxStream<T> stream_from_fn(std::function<runtime::Future<std::optional<T>>()> step) {
  return std::make_unique<detail::FnStream<T>>(std::move(step));
}

// Every remaining item of the stream, in order; the stream's failure is thrown.
template <typename T>
runtime::Future<std::vector<T>> collect(Stream<T>& stream) {
  std::vector<T> out;
  while (true) {
    std::optional<T> item = co_await stream.next();
    if (!item) break;
    out.push_back(std::move(*item));
  }
  co_return out;
}

}  // namespace quorva::common::persistence
