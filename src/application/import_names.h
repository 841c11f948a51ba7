#pragma once
// Names that outside data connectors give their streams and record fields, repaired into valid
// table and field names before they are used. A valid name that is not a system name ("_...")
// stays as it is; any other becomes "source_" followed by the name's slug (ASCII, lower case,
// runs of other characters folded into one "_"): "Order Items" -> "source_order_items" as a
// table name, "_id" -> "source_id" as a field name.
#include <string>
#include <string_view>

#include "value/field_name.h"
#include "value/table_name.h"

namespace quorva::application {

// "source_" + `text`.
std::string prefix_field(std::string_view text);

// A name of kind T (`value::TableName` or `value::FieldName`) that is valid and not reserved for
// the system, made from arbitrary text.
template <typename T>
class ValidIdentifier {
 public:
  // The name, repaired when needed; "Failed to create a valid identifier." when even the
  // repaired text is not a valid T (a table name beyond the identifier length limit, say).
  static ValidIdentifier from_str(std::string_view text);

  const T& get() const { return name_; }
  T into_inner() && { return std::move(name_); }

 private:
  explicit ValidIdentifier(T name) : name_(std::move(name)) {}
  T name_;
};

extern template class ValidIdentifier<value::TableName>;
extern template class ValidIdentifier<value::FieldName>;

}  // namespace quorva::application
