#include "shape_inference/string.h"

#include "value/id_v6.h"
#include "value/identifier.h"

namespace quorva::shape_inference {

std::optional<value::TableNumber> decode_id_table(std::string_view text) {
  // Every id text is 31 to 37 characters; skip the decoder for anything else.
  if (text.size() < value::DeveloperDocumentId::kMinTextLen ||
      text.size() > value::DeveloperDocumentId::kMaxTextLen) {
    return std::nullopt;
  }
  auto r = value::DeveloperDocumentId::decode(text);
  if (!r.ok()) return std::nullopt;
  return r.value().table();
}

bool parses_as_field_name(std::string_view text) { return value::is_valid_field_name(text); }

}  // namespace quorva::shape_inference
