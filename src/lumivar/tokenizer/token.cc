#include "lumivar/tokenizer/token.h"

#include <string>

#include "base/text/quote.h"

namespace quorva::lumivar {

std::string Token::debug_string() const {
  return "Token { offset_from: " + std::to_string(offset_from) +
         ", offset_to: " + std::to_string(offset_to) + ", position: " + std::to_string(position) +
         ", text: " + quorva::text::debug_quote(text) +
         ", position_length: " + std::to_string(position_length) + " }";
}

}  // namespace quorva::lumivar
