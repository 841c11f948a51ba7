#pragma once
// The ordered field paths of a database index: the values of an index key follow this order, the
// first path being the most significant part of the key.
//
// `try_from` is the validating conversion every stored or developer-given list goes through: at
// most 16 paths, none equal to the one-component path `_id` (a nested `a._id` is fine), no path
// twice. The list keeps exactly the paths it was made from, in order; `_creationTime` and other
// paths starting with "_" are not refused here (that rule belongs to a deployment's index
// definitions). Failures carry BadRequest metadata (index_validation_error.h).
//
// The plain constructor takes a list unchecked: for lists the system itself builds (system
// indexes, fixtures), never for anything read or received.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "value/field_name.h"
#include "value/value.h"

namespace quorva::common::types {

class IndexedFields {
 public:
  // The most paths one database index may have.
  static constexpr size_t kMaxIndexFields = 16;

  IndexedFields() = default;
  explicit IndexedFields(std::vector<value::FieldPath> fields);

  // The validating conversion. Checks, in order (the first failure is thrown):
  //   1. more than 16 paths: IndexTooManyFields (whatever else is wrong with the list);
  //   2. a path equal to `_id`: IndexFieldsContainId;
  //   3. the first path already seen: FieldsNotUniqueWithinIndex naming it.
  static IndexedFields try_from(std::vector<value::FieldPath> fields);

  // The fields of the `by_creation_time` index: [_creationTime]; of `by_id`: none (the id is the
  // last component of every index key anyway).
  static IndexedFields creation_time();
  static IndexedFields by_id() { return IndexedFields(); }

  const std::vector<value::FieldPath>& fields() const noexcept { return fields_; }
  size_t len() const noexcept { return fields_.size(); }
  bool is_empty() const noexcept { return fields_.empty(); }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }
  const value::FieldPath& operator[](size_t i) const noexcept { return fields_[i]; }

  // The sum of the paths' heap sizes, computed when the list was made.
  uint64_t heap_size() const noexcept { return heap_size_; }

  // An Array value of the paths' dotted texts, in order (fails only on the value limits).
  value::QuorvaValue to_value() const;

  // The list's text form: "[a, b.c]" (the empty list "[]").
  std::string to_text() const;
  // Developer form: each path's dotted text quoted, ["a", "b.c"]. `display()` gives the same for
  // now, because query messages print it and expect the quoted form.
  std::string debug_string() const;
  std::string display() const { return debug_string(); }
  friend std::ostream& operator<<(std::ostream& os, const IndexedFields& f) {
    return os << f.display();
  }

  // By the paths alone.
  friend bool operator==(const IndexedFields& a, const IndexedFields& b) noexcept {
    return a.fields_ == b.fields_;
  }
  friend auto operator<=>(const IndexedFields& a, const IndexedFields& b) {
    return a.fields_ <=> b.fields_;
  }

 private:
  std::vector<value::FieldPath> fields_;
  uint64_t heap_size_ = 0;
};

}  // namespace quorva::common::types
