#include "lumivar/lower_caser.h"

#include <algorithm>

#include "lumivar/unicode.h"

namespace quorva::lumivar {

BoxTokenStream LowerCaser::transform(BoxTokenStream tail) const {
  return std::make_unique<LowerCaserTokenStream>(std::move(tail));
}

bool LowerCaserTokenStream::advance() {
  if (!tail_->advance()) return false;
  std::string& text = tail_->token_mut().text;
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return true;
  }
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
