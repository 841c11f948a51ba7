#include "shape_inference/config.h"

namespace quorva::shape_inference {

namespace {
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool ProdConfig::is_valid_string_literal(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64) return false;
  if (!is_alpha(text[0]) && text[0] != '_') return false;
  bool alnum = false;
  for (char c : text) {
    if (is_alpha(c) || is_digit(c)) {
      alnum = true;
    } else if (c != '_') {
      return false;
    }
  }
  return alnum;
}

}  // namespace quorva::shape_inference
