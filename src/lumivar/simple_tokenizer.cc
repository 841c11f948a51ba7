#include "lumivar/simple_tokenizer.h"

#include "lumivar/unicode.h"

namespace quorva::lumivar {

BoxTokenStream SimpleTokenizer::token_stream(std::string_view text) const {
  return std::make_unique<SimpleTokenStream>(text);
}

bool SimpleTokenStream::advance() {
  token_.text.clear();
  token_.position += 1;  // wraps from the initial maximum to 0

  while (offset_ < text_.size()) {
    const unicode::Char c = unicode::decode_at(text_, offset_);
    if (unicode::is_alphanumeric(c.code_point)) break;
    offset_ += c.length;
  }
  if (offset_ >= text_.size()) return false;

  const size_t start = offset_;
  size_t end = text_.size();
  while (offset_ < text_.size()) {
    const unicode::Char c = unicode::decode_at(text_, offset_);
    const size_t at = offset_;
    offset_ += c.length;  // a separator is consumed here and never starts a token
    if (!unicode::is_alphanumeric(c.code_point)) {
      end = at;
      break;
    }
  }
  token_.offset_from = start;
  token_.offset_to = end;
  token_.text.append(text_.substr(start, end - start));
  return true;
}

}  // namespace quorva::lumivar
