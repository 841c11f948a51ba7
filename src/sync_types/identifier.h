#pragma once
// A name that passed the identifier rule (1 to 64 ASCII letters, digits and "_", a letter or "_"
// first, not only "_"): keys of component arguments and environment bindings, among others. The
// rule itself lives with the value model's name rules (common/components/name_rules.h).
#include <compare>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace quorva::sync_types {

class Identifier {
 public:
  // Throws the identifier rule's message as a plain error.
  static Identifier from_str(std::string_view text);
  // "A": the smallest identifier in byte order (a lower bound for ranges of identifiers).
  static Identifier min() { return Identifier(std::string("A")); }

  const std::string& as_str() const { return text_; }
  // The text itself.
  const std::string& display() const { return text_; }
  // Identifier("...") with the text quoted and escaped.
  std::string debug_string() const;

  friend auto operator<=>(const Identifier&, const Identifier&) = default;
  friend bool operator==(const Identifier&, const Identifier&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Identifier& i) { return os << i.text_; }

 private:
  explicit Identifier(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace quorva::sync_types

template <>
struct std::hash<quorva::sync_types::Identifier> {
  size_t operator()(const quorva::sync_types::Identifier& i) const noexcept {
    return std::hash<std::string>()(i.as_str());
  }
};
