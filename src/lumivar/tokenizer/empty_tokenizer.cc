#include "lumivar/tokenizer/empty_tokenizer.h"

namespace quorva::lumivar {

namespace {
bool is_separator(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
}  // namespace

bool WhitespaceTokenStream::advance() {
  token_.text.clear();
  token_.position += 1;
  // Separators are single ASCII bytes, never part of a multi-byte character.
  while (offset_ < text_.size() && is_separator(text_[offset_])) ++offset_;
  if (offset_ >= text_.size()) return false;
  const size_t start = offset_;
  while (offset_ < text_.size() && !is_separator(text_[offset_])) ++offset_;
  token_.offset_from = start;
  token_.offset_to = offset_;
  token_.text.append(text_.substr(start, offset_ - start));
  if (offset_ < text_.size()) ++offset_;
  return true;
}

}  // namespace quorva::lumivar
