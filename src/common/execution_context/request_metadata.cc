#include "common/execution_context/request_metadata.h"

namespace quorva::common::execution_context {

std::string truncate_on_char_boundary(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t end = max;
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
       ++back) {
    --end;
  }
  return std::string(text.substr(0, end));
}

}  // namespace quorva::common::execution_context
