#pragma once
// A message or tag text that is either a static literal (kept by reference, never copied) or an
// owned string. Most tags and messages are literals, so building and copying an `ErrorMetadata`
// allocates only for formatted texts.
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorva::errors {

class ErrorText {
 public:
  ErrorText() = default;
  // A string literal: kept by reference. Only pass literals (or arrays of static storage).
  template <size_t N>
  ErrorText(const char (&literal)[N])  // NOLINT(google-explicit-constructor)
      : static_(literal), static_len_(N - 1) {}
  // An owned text.
  ErrorText(std::string owned)  // NOLINT(google-explicit-constructor)
      : owned_(std::move(owned)) {}

  // A text with static storage that is not a literal (a constant `std::string_view`).
  static ErrorText from_static(std::string_view text) {
    ErrorText t;
    t.static_ = text.data();
    t.static_len_ = text.size();
    return t;
  }

  std::string_view view() const {
    return static_ != nullptr ? std::string_view(static_, static_len_) : std::string_view(owned_);
  }
  std::string str() const { return std::string(view()); }
  bool is_static() const { return static_ != nullptr; }
  bool empty() const { return view().empty(); }

  // Constrained so that a literal on the right compares through the `string_view` overload.
  template <typename T>
  requires std::is_same_v<T, ErrorText>
  friend bool operator==(const ErrorText& a, const T& b) { return a.view() == b.view(); }
  friend bool operator==(const ErrorText& a, std::string_view b) { return a.view() == b; }

 private:
  std::string owned_;
  const char* static_ = nullptr;
  size_t static_len_ = 0;
};

}  // namespace quorva::errors
