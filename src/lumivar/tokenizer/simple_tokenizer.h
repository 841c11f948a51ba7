#pragma once
// `SimpleTokenizer`: tokens are the maximal runs of alphanumeric characters (ASCII letters and
// digits, and non-ASCII characters that are Alphabetic or numeric in Unicode); every other
// character separates them. Positions run 0, 1, 2 ... over the tokens, offsets are byte offsets
// and a token's text is a copy of the bytes between them.
#include <memory>
#include <string_view>

#include "lumivar/tokenizer/tokenizer.h"

namespace quorva::lumivar {

class SimpleTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<Tokenizer> box_clone() const override {
    return std::make_unique<SimpleTokenizer>();
  }
  BoxTokenStream token_stream(std::string_view text) const override;
};

class SimpleTokenStream final : public TokenStream {
 public:
  explicit SimpleTokenStream(std::string_view text) : text_(text) {}

  bool advance() override;
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  std::string_view text_;
  // Where the walk goes on: just past the separator that ended the previous token.
  size_t offset_ = 0;
  Token token_;
};

// The simple tokenizer followed by a length limit (tokens of `length_limit` bytes or more dropped,
// their positions kept used) and the lower-caser, as one stream.
class SimpleLimitLowerStream final : public TokenStream {
 public:
  SimpleLimitLowerStream(std::string_view text, uint64_t length_limit) : text_(text), limit_(length_limit) {}

  bool advance() override;
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  std::string_view text_;
  uint64_t limit_;
  size_t offset_ = 0;
  Token token_;
};

}  // namespace quorva::lumivar
