#pragma once
// Keys of objects in the blob stores.
#include <compare>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace quorva::common::types {

// The key of one object in a blob store: one or more ASCII letters, digits, "-", "_", "." or "/"
// (the whole text matches ^[a-zA-Z0-9-_./]+$), so it can stand in a URL path or a file path
// without escaping.
class ObjectKey {
 public:
  // Any other text fails with the plain error "Condition failed: `OBJECT_KEY_REGEX.is_match(&s)`".
  static ObjectKey try_from(std::string text);
  static ObjectKey try_from(std::string_view text) { return try_from(std::string(text)); }
  static ObjectKey try_from(const char* text) { return try_from(std::string(text)); }
  static bool is_valid(std::string_view text) noexcept;

  const std::string& as_str() const noexcept { return text_; }
  std::string into_string() && noexcept { return std::move(text_); }
  std::string display() const { return text_; }
  friend std::ostream& operator<<(std::ostream& os, const ObjectKey& k) { return os << k.text_; }
  friend bool operator==(const ObjectKey&, const ObjectKey&) = default;
  friend auto operator<=>(const ObjectKey&, const ObjectKey&) = default;

 private:
  explicit ObjectKey(std::string text) noexcept : text_(std::move(text)) {}
  std::string text_;
};

// The full key of an object within its store, the store's own prefix included. Made by the blob
// stores, which know their prefixes; not checked here.
class FullyQualifiedObjectKey {
 public:
  explicit FullyQualifiedObjectKey(std::string text) noexcept : text_(std::move(text)) {}
  const std::string& as_str() const noexcept { return text_; }
  std::string display() const { return text_; }
  friend std::ostream& operator<<(std::ostream& os, const FullyQualifiedObjectKey& k) {
    return os << k.text_;
  }
  friend bool operator==(const FullyQualifiedObjectKey&, const FullyQualifiedObjectKey&) = default;
  friend auto operator<=>(const FullyQualifiedObjectKey&, const FullyQualifiedObjectKey&) = default;

 private:
  std::string text_;
};

}  // namespace quorva::common::types
