#include "common/types/indexed_fields.h"

#include <unordered_set>

#include "base/error/error.h"
#include "base/error/panic.h"
#include "common/components/text_forms.h"
#include "common/types/index_validation_error.h"

namespace quorva::common::types {

namespace {

uint64_t paths_heap_size(const std::vector<value::FieldPath>& fields) {
  uint64_t total = 0;
  for (const value::FieldPath& path : fields) total += path.heap_size();
  return total;
}

bool is_id_path(const value::FieldPath& path) {
  return path.fields().size() == 1 && path.fields()[0].as_str() == "_id";
}

}  // namespace

IndexedFields::IndexedFields(std::vector<value::FieldPath> fields)
    : fields_(std::move(fields)), heap_size_(paths_heap_size(fields_)) {}

IndexedFields IndexedFields::try_from(std::vector<value::FieldPath> fields) {
  // The count goes first so that an oversized list reports only that, whatever else it holds.
  if (fields.size() > kMaxIndexFields) {
    throw index_validation_error::too_many_fields(kMaxIndexFields);
  }
  for (const value::FieldPath& path : fields) {
    if (is_id_path(path)) throw index_validation_error::fields_contain_id();
  }
  std::unordered_set<std::string> seen;
  for (const value::FieldPath& path : fields) {
    std::string text = path.to_string();
    // Dotted texts stand for their paths one to one: names never contain ".".
    if (!seen.insert(std::move(text)).second) {
      throw index_validation_error::fields_not_unique_within_index(path.to_string());
    }
  }
  return IndexedFields(std::move(fields));
}

IndexedFields IndexedFields::creation_time() {
  std::vector<value::FieldPath> fields;
  try {
    std::vector<value::IdentifierFieldName> names;
    names.push_back(value::IdentifierFieldName::from_str("_creationTime"));
    fields.push_back(value::FieldPath::make(std::move(names)));
  } catch (const errors::Error&) {
    QUORVA_PANIC("Invalid _creationTime field path");
  }
  return IndexedFields(std::move(fields));
}

value::QuorvaValue IndexedFields::to_value() const {
  return value::QuorvaValue::from_field_paths(fields_);
}

std::string IndexedFields::to_text() const { return value::display_field_paths(fields_); }

std::string IndexedFields::debug_string() const {
  std::string out = "[";
  bool first = true;
  for (const value::FieldPath& path : fields_) {
    if (!first) out += ", ";
    first = false;
    // A path's names are identifiers, so quoting never escapes anything.
    components::append_quoted_text(out, path.to_string());
  }
  out += "]";
  return out;
}

}  // namespace quorva::common::types
