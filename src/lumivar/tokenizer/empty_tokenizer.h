#pragma once
// Tokenizers without state beyond the text: `EmptyTokenizer` (no tokens, used for a text field
// whose analyzer name is not registered), `RawTokenizer` (the whole text as one token) and
// `WhitespaceTokenizer` (runs of characters other than ASCII tab, line feed, form feed, carriage
// return and space).
#include <memory>
#include <string_view>

#include "lumivar/tokenizer/tokenizer.h"

namespace quorva::lumivar {

class EmptyTokenStream final : public TokenStream {
 public:
  bool advance() override { return false; }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  Token token_;
};

class EmptyTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<Tokenizer> box_clone() const override { return std::make_unique<EmptyTokenizer>(); }
  BoxTokenStream token_stream(std::string_view) const override { return std::make_unique<EmptyTokenStream>(); }
};

class RawTokenStream final : public TokenStream {
 public:
  explicit RawTokenStream(std::string_view text) {
    token_.offset_from = 0;
    token_.offset_to = text.size();
    token_.position = 0;
    token_.text.assign(text);
  }
  bool advance() override {
    const bool first = !done_;
    done_ = true;
    return first;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  Token token_;
  bool done_ = false;
};

class RawTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<Tokenizer> box_clone() const override { return std::make_unique<RawTokenizer>(); }
  BoxTokenStream token_stream(std::string_view text) const override { return std::make_unique<RawTokenStream>(text); }
};

class WhitespaceTokenStream final : public TokenStream {
 public:
  explicit WhitespaceTokenStream(std::string_view text) : text_(text) {}
  bool advance() override;
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  std::string_view text_;
  size_t offset_ = 0;
  Token token_;
};

class WhitespaceTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<Tokenizer> box_clone() const override { return std::make_unique<WhitespaceTokenizer>(); }
  BoxTokenStream token_stream(std::string_view text) const override {
    return std::make_unique<WhitespaceTokenStream>(text);
  }
};

}  // namespace quorva::lumivar
