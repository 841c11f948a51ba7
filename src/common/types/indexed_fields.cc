#include "common/types/indexed_fields.h"

#include "common/components/text_forms.h"

namespace quorva::common::types {

IndexedFields IndexedFields::creation_time() {
  std::vector<value::FieldPath> fields;
  fields.push_back(value::FieldPath::from_str("_creationTime"));
  return IndexedFields(std::move(fields));
}

std::string IndexedFields::display() const {
  std::string out = "[";
  bool first = true;
  for (const value::FieldPath& path : fields_) {
    if (!first) out += ", ";
    first = false;
    // A path's names are identifiers, so quoting never escapes anything; it is used anyway so the
    // form stays that of a quoted text.
    components::append_quoted_text(out, path.to_string());
  }
  out += "]";
  return out;
}

}  // namespace quorva::common::types
