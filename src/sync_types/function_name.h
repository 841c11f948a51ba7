#pragma once
// The name of a function a module exports: a text under the identifier rule.
#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace quorva::sync_types {

class FunctionName {
 public:
  // Throws the identifier rule's message as a plain error.
  static FunctionName from_str(std::string_view text);
  // "default".
  static FunctionName default_export() { return FunctionName(std::string("default")); }

  const std::string& as_str() const { return text_; }
  bool is_default_export() const { return text_ == "default"; }
  // FunctionName("...").
  std::string debug_string() const;
  uint64_t heap_size() const;

  friend auto operator<=>(const FunctionName&, const FunctionName&) = default;
  friend bool operator==(const FunctionName&, const FunctionName&) = default;
  friend std::ostream& operator<<(std::ostream& os, const FunctionName& f) { return os << f.text_; }

 private:
  explicit FunctionName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace quorva::sync_types

template <>
struct std::hash<quorva::sync_types::FunctionName> {
  size_t operator()(const quorva::sync_types::FunctionName& f) const noexcept {
    return std::hash<std::string>()(f.as_str());
  }
};
