#pragma once
// Component names and paths.
//
// - `ComponentName`: the name under which a parent mounts a child; passes the identifier rule.
//   Compared and ordered by its text; `ComponentName::min()` ("A") sorts before every other name.
// - `ComponentPath`: the names from the root down to an instance; the root is the empty path.
//   Paths compare name by name, so a path sorts before its extensions. Text form: the names
//   joined by "/" (the empty text for the root). The path keeps the heap bytes of its names.
#include <compare>
#include <functional>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorva::common::components {

class ComponentName {
 public:
  // Throws the identifier rule's message.
  static ComponentName from_str(std::string_view text);
  static ComponentName min() { return ComponentName("A"); }

  const std::string& as_str() const noexcept { return text_; }
  std::string into_string() && { return std::move(text_); }
  // The text's heap capacity; 0 for a short text kept inside the string object.
  uint64_t heap_size() const noexcept {
    const char* p = text_.data();
    const auto* self = reinterpret_cast<const char*>(&text_);
    return p >= self && p < self + sizeof(std::string) ? 0 : text_.capacity();
  }

  // ComponentName(Identifier("...")) with the text quoted and escaped.
  std::string debug_string() const;

  friend auto operator<=>(const ComponentName&, const ComponentName&) = default;
  friend bool operator==(const ComponentName&, const ComponentName&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ComponentName& n) {
    return os << n.text_;
  }

 private:
  explicit ComponentName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class ComponentPath {
 public:
  ComponentPath() = default;  // the root
  static ComponentPath root() { return {}; }
  explicit ComponentPath(std::vector<ComponentName> names);
  // The empty text is the root; otherwise each "/"-separated piece is a name (an empty piece
  // fails with "Identifier cannot be empty"); throws the first failing piece's error.
  static ComponentPath from_str(std::string_view text);
  // Nothing, or the empty text, is the root; a failure gets error metadata BadRequest
  // "InvalidComponentPath" whose message is the underlying error's text.
  static ComponentPath deserialize(const std::optional<std::string>& text);
  // Nothing for the root, else the text form.
  std::optional<std::string> serialize() const;

  bool is_root() const noexcept { return names_.empty(); }
  const std::vector<ComponentName>& names() const noexcept { return names_; }
  ComponentPath push(ComponentName name) const;
  // Nothing for the root; else the path without its last name, and that name.
  std::optional<std::pair<ComponentPath, ComponentName>> parent() const;

  // Sum of the names' heap bytes.
  uint64_t names_heap_bytes() const noexcept { return heap_bytes_; }

  std::string to_string() const;
  // [ComponentName(Identifier("tools")), ComponentName(Identifier("chat"))]; "[]" for the root.
  std::string debug_string() const;
  // "" for the root, else " in '<path>'".
  std::string in_component_str() const;

  friend bool operator==(const ComponentPath& a, const ComponentPath& b) noexcept {
    return a.names_ == b.names_;
  }
  friend std::strong_ordering operator<=>(const ComponentPath& a,
                                          const ComponentPath& b) noexcept {
    return a.names_ <=> b.names_;
  }
  friend std::ostream& operator<<(std::ostream& os, const ComponentPath& p) {
    return os << p.to_string();
  }

 private:
  std::vector<ComponentName> names_;
  uint64_t heap_bytes_ = 0;
};

}  // namespace quorva::common::components

template <>
struct std::hash<quorva::common::components::ComponentName> {
  size_t operator()(const quorva::common::components::ComponentName& n) const noexcept {
    return std::hash<std::string>()(n.as_str());
  }
};
template <>
struct std::hash<quorva::common::components::ComponentPath> {
  size_t operator()(const quorva::common::components::ComponentPath& p) const noexcept {
    size_t h = p.names().size();
    for (const auto& n : p.names()) h = h * 1000003 ^ std::hash<std::string>()(n.as_str());
    return h;
  }
};
