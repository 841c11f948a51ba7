#pragma once
// The name rules and escaped text forms of the value model. They live in the component target
// (the lowest that needs them, for component names) and are used here under the value namespace.
//
// Also the names made valid from arbitrary text, as outside data connectors need for the streams
// and record fields they name: a valid name that is not a system name ("_...") stays as it is;
// any other becomes "source_" followed by the name's slug (ASCII, lower case, runs of other
// characters folded into one "_"): "Order Items" -> "source_order_items" as a table name, "_id"
// -> "source_id" as a field name.
#include <string>
#include <string_view>

#include "common/components/name_rules.h"
#include "common/components/text_forms.h"
#include "value/field_name.h"
#include "value/table_name.h"

namespace quorva::value {

using common::components::append_quoted_text;
using common::components::char_literal;
using common::components::check_valid_field_name;
using common::components::check_valid_identifier;
using common::components::field_name_violation;
using common::components::identifier_violation;
using common::components::is_valid_field_name;
using common::components::kMaxFieldNameLen;
using common::components::kMaxIdentifierLen;
using common::components::quote_text;

// "source_" + `text`: the prefix of a repaired name.
std::string prefix_field(std::string_view text);

// A name of kind T (`TableName` or `FieldName`) that is valid and not reserved for the system,
// made from arbitrary text.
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

extern template class ValidIdentifier<TableName>;
extern template class ValidIdentifier<FieldName>;

}  // namespace quorva::value
