#pragma once
// Field names, identifier field names and field paths.
//
// - `FieldName`: the name of a field of any object. Passes the field-name rule: at most 1024
//   bytes of printable ASCII, not starting with "$"; the empty name is valid.
// - `IdentifierFieldName`: a field name that also passes the identifier rule; the names written
//   in schemas and every name inside a field path.
// - `FieldPath`: a non-empty dotted list of identifier field names reaching into nested objects.
//
// Names compare, sort and match by their bytes (unsigned, then length). All parse failures are
// plain errors (no error metadata) thrown as `errors::Error`.
#include <compare>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "value/compact_string.h"

namespace quorva::value {

class FieldName {
 public:
  // The empty name.
  FieldName() = default;

  // Applies the field-name rule and copies the text; throws the rule's message.
  static FieldName from_str(std::string_view text);
  // The same rule; text longer than 24 bytes keeps its own buffer.
  static FieldName try_from(std::string&& text);

  std::string_view as_str() const noexcept { return text_.view(); }
  size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  // A non-empty name starting with "_" (as `_id`, `_creationTime`).
  bool is_system() const noexcept { return !empty() && as_str()[0] == '_'; }
  uint64_t heap_size() const noexcept { return text_.heap_size(); }
  bool is_inline() const noexcept { return text_.is_inline(); }

  std::string into_string() && { return std::move(text_).into_string(); }
  std::string to_string() const { return std::string(as_str()); }
  // Display: the bare text. Developer form: the quoted text.
  std::string display() const { return to_string(); }
  std::string debug_string() const;

  friend bool operator==(const FieldName& a, const FieldName& b) noexcept {
    return a.as_str() == b.as_str();
  }
  friend std::strong_ordering operator<=>(const FieldName& a, const FieldName& b) noexcept {
    return a.as_str().compare(b.as_str()) <=> 0;
  }
  friend bool operator==(const FieldName& a, std::string_view b) noexcept { return a.as_str() == b; }
  friend std::strong_ordering operator<=>(const FieldName& a, std::string_view b) noexcept {
    return a.as_str().compare(b) <=> 0;
  }
  friend std::ostream& operator<<(std::ostream& os, const FieldName& n) {
    return os << n.as_str();
  }

 private:
  explicit FieldName(CompactString text) : text_(std::move(text)) {}
  CompactString text_;
};

class IdentifierFieldName {
 public:
  // The field-name rule, then the identifier rule; throws the first failing rule's message.
  static IdentifierFieldName from_str(std::string_view text);
  // The identifier rule alone.
  static IdentifierFieldName try_from(FieldName name);

  std::string_view as_str() const noexcept { return name_.as_str(); }
  const FieldName& as_field_name() const noexcept { return name_; }
  bool is_system() const noexcept { return name_.is_system(); }
  uint64_t heap_size() const noexcept { return name_.heap_size(); }
  bool is_inline() const noexcept { return name_.is_inline(); }

  std::string into_string() && { return std::move(name_).into_string(); }
  std::string to_string() const { return name_.to_string(); }
  std::string display() const { return to_string(); }
  // IdentifierFieldName("text")
  std::string debug_string() const;

  friend bool operator==(const IdentifierFieldName& a, const IdentifierFieldName& b) noexcept {
    return a.name_ == b.name_;
  }
  friend std::strong_ordering operator<=>(const IdentifierFieldName& a,
                                          const IdentifierFieldName& b) noexcept {
    return a.name_ <=> b.name_;
  }
  friend bool operator==(const IdentifierFieldName& a, std::string_view b) noexcept {
    return a.as_str() == b;
  }
  friend std::strong_ordering operator<=>(const IdentifierFieldName& a,
                                          std::string_view b) noexcept {
    return a.as_str().compare(b) <=> 0;
  }
  friend std::ostream& operator<<(std::ostream& os, const IdentifierFieldName& n) {
    return os << n.as_str();
  }

 private:
  explicit IdentifierFieldName(FieldName name) : name_(std::move(name)) {}
  FieldName name_;
};

class FieldPath {
 public:
  // Throws "Condition failed: `!fields.is_empty()`" for an empty list.
  static FieldPath make(std::vector<IdentifierFieldName> fields);
  // Parses a dotted path: leading and trailing dots are dropped; nothing left throws
  // "Empty path {}" with the input; each piece (an empty one included) must be an identifier
  // field name, and the first failing piece's error is thrown unchanged.
  static FieldPath from_str(std::string_view text);

  const std::vector<IdentifierFieldName>& fields() const noexcept { return fields_; }
  const IdentifierFieldName& last() const noexcept { return fields_.back(); }
  // Sum of the heap capacities of the names stored on the heap.
  uint64_t names_heap_bytes() const noexcept { return heap_bytes_; }
  // The heap this path owns: its name vector's buffer plus the names' own heap bytes.
  uint64_t heap_size() const;

  // The names joined by "."; both the display and the developer form.
  std::string to_string() const;
  std::string display() const { return to_string(); }
  std::string debug_string() const { return to_string(); }

  friend bool operator==(const FieldPath& a, const FieldPath& b) noexcept {
    return a.fields_ == b.fields_;
  }
  friend std::strong_ordering operator<=>(const FieldPath& a, const FieldPath& b) noexcept;
  friend std::ostream& operator<<(std::ostream& os, const FieldPath& p) {
    return os << p.to_string();
  }

 private:
  FieldPath(std::vector<IdentifierFieldName> fields, uint64_t heap_bytes)
      : fields_(std::move(fields)), heap_bytes_(heap_bytes) {}
  std::vector<IdentifierFieldName> fields_;
  uint64_t heap_bytes_;
};

// "[a.b, c]": a list of paths as index and query field lists print.
std::string display_field_paths(const std::vector<FieldPath>& paths);

}  // namespace quorva::value
