#pragma once
// A wrapper for values that carry personal data (document objects): its developer form names the
// wrapped type and never shows the content, so logging a wrapped value leaks nothing.
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "value/value.h"

namespace quorva::common::types {

// The name a wrapped type is shown by. Specialize it for every type that is wrapped.
template <typename T>
struct PiiTypeName;

template <>
struct PiiTypeName<value::QuorvaObject> {
  static constexpr std::string_view kName = "value::object::QuorvaObject";
};
template <>
struct PiiTypeName<value::QuorvaValue> {
  static constexpr std::string_view kName = "value::QuorvaValue";
};

template <typename T>
class PII {
 public:
  explicit PII(T value) : value_(std::move(value)) {}

  const T& get() const noexcept { return value_; }
  T& get() noexcept { return value_; }
  T into_inner() && { return std::move(value_); }

  // "PII(<type name>)".
  std::string debug_string() const { return "PII(" + std::string(PiiTypeName<T>::kName) + ")"; }
  friend std::ostream& operator<<(std::ostream& os, const PII& p) { return os << p.debug_string(); }

  friend bool operator==(const PII&, const PII&) = default;

 private:
  T value_;
};

}  // namespace quorva::common::types
