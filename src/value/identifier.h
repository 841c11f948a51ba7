#pragma once
// The name rules and escaped text forms of the value model. They live in the component target
// (the lowest that needs them, for component names) and are used here under the value namespace.
#include "common/components/name_rules.h"
#include "common/components/text_forms.h"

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

}  // namespace quorva::value
