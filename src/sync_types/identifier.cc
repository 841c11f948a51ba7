#include "sync_types/identifier.h"

#include "common/components/name_rules.h"
#include "common/components/text_forms.h"

namespace quorva::sync_types {

Identifier Identifier::from_str(std::string_view text) {
  common::components::check_valid_identifier(text);
  return Identifier(std::string(text));
}

std::string Identifier::debug_string() const {
  return "Identifier(" + common::components::quote_text(text_) + ")";
}

}  // namespace quorva::sync_types
