#pragma once
// The ordered field paths of a database index: the values of an index key follow this order.
// (Index metadata records, which define indexes, build on this list.)
#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "value/field_name.h"

namespace quorva::common::types {

class IndexedFields {
 public:
  IndexedFields() = default;
  explicit IndexedFields(std::vector<value::FieldPath> fields) : fields_(std::move(fields)) {}

  // The fields of the `by_creation_time` index: ["_creationTime"]; of `by_id`: none (the id is
  // the last component of every index key anyway).
  static IndexedFields creation_time();
  static IndexedFields by_id() { return IndexedFields(); }

  const std::vector<value::FieldPath>& fields() const noexcept { return fields_; }
  size_t len() const noexcept { return fields_.size(); }
  bool is_empty() const noexcept { return fields_.empty(); }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }
  const value::FieldPath& operator[](size_t i) const noexcept { return fields_[i]; }

  // "[", each path's dotted text in double quotes, joined by ", ", "]": ["a.b", "c"].
  std::string display() const;
  std::string debug_string() const { return display(); }
  friend std::ostream& operator<<(std::ostream& os, const IndexedFields& f) {
    return os << f.display();
  }

  friend bool operator==(const IndexedFields&, const IndexedFields&) = default;
  friend auto operator<=>(const IndexedFields& a, const IndexedFields& b) {
    return a.fields_ <=> b.fields_;
  }

 private:
  std::vector<value::FieldPath> fields_;
};

}  // namespace quorva::common::types
