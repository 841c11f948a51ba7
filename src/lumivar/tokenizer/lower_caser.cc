#include "lumivar/tokenizer/lower_caser.h"

#include <algorithm>

#include "lumivar/tokenizer/unicode.h"

namespace quorva::lumivar {

BoxTokenStream LowerCaser::transform(BoxTokenStream tail) const {
  return std::make_unique<LowerCaserTokenStream>(std::move(tail));
}

bool LowerCaserTokenStream::advance() {
  if (!tail_->advance()) return false;
  std::string& text = tail_->token_mut().text;
  // One pass for all-ASCII texts: lower-cased in place. Lower-casing an ASCII prefix is also
  // what the full mapping does, so a non-ASCII byte just hands over to the general path.
  bool ascii = true;
  for (char& c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      ascii = false;
      break;
    }
    if (b >= 'A' && b <= 'Z') c = static_cast<char>(b + ('a' - 'A'));
  }
  if (ascii) return true;
  scratch_.clear();
  for (size_t pos = 0; pos < text.size();) {
    const unicode::Char c = unicode::decode_at(text, pos);
    if (c.valid) {
      unicode::append_lowercase(c.code_point, scratch_);
    } else {
      scratch_ += text[pos];  // a stray byte is kept as it is
    }
    pos += c.length;
  }
  text.swap(scratch_);
  return true;
}

}  // namespace quorva::lumivar
