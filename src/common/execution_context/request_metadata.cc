#include "common/execution_context/request_metadata.h"

#include "base/text/utf8.h"

namespace quorva::common::execution_context {

std::string truncate_on_char_boundary(std::string_view text, size_t max) {
  return std::string(text::utf8_prefix(text, max));
}

}  // namespace quorva::common::execution_context
