#include "sync_types/function_name.h"

#include "common/components/name_rules.h"
#include "common/components/text_forms.h"
#include "value/heap_size.h"

namespace quorva::sync_types {

FunctionName FunctionName::from_str(std::string_view text) {
  common::components::check_valid_identifier(text);
  return FunctionName(std::string(text));
}

std::string FunctionName::debug_string() const {
  return "FunctionName(" + common::components::quote_text(text_) + ")";
}

uint64_t FunctionName::heap_size() const { return value::string_heap_size(text_); }

}  // namespace quorva::sync_types
