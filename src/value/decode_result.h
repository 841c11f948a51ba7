#pragma once
// The outcome of a decoder whose failures are part of its contract: either the decoded value or a
// typed error the caller inspects (and may wrap with its own context before raising it).
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error/panic.h"

namespace quorva::value {

template <class T, class E>
class DecodeResult {
  static_assert(!std::is_same_v<T, E>, "value and error types must differ");

 public:
  DecodeResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  DecodeResult(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Asking a failed result for its value (or a good one for its error) is a bug in the caller.
  const T& value() const& {
    QUORVA_CHECK(ok(), "value() of a failed decode");
    return std::get<0>(v_);
  }
  T&& value() && {
    QUORVA_CHECK(ok(), "value() of a failed decode");
    return std::get<0>(std::move(v_));
  }
  const E& error() const& {
    QUORVA_CHECK(!ok(), "error() of a successful decode");
    return std::get<1>(v_);
  }
  E&& error() && {
    QUORVA_CHECK(!ok(), "error() of a successful decode");
    return std::get<1>(std::move(v_));
  }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};

}  // namespace quorva::value
