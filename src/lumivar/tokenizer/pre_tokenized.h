#pragma once
// A text with its ready-made tokens, given instead of a text to tokenize, and the stream that
// replays those tokens as they are.
//
// JSON form (compact): {"text":"...","tokens":[{"offset_from":0,"offset_to":5,"position":0,
// "text":"hello","position_length":1},...]}.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "lumivar/tokenizer/token.h"
#include "lumivar/tokenizer/tokenizer.h"

namespace quorva::lumivar {

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;

  std::string to_json() const;
  // The stored tokens must keep their text; errors are the JSON reader's.
  static PreTokenizedString from_json(std::string_view json);
  friend bool operator==(const PreTokenizedString&, const PreTokenizedString&) = default;
};

// The compact JSON object of a token.
void write_token_json(json::Writer& w, const Token& t);

class PreTokenizedStream final : public TokenStream {
 public:
  explicit PreTokenizedStream(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}
  bool advance() override {
    ++index_;
    return index_ < static_cast<int64_t>(tokens_.size());
  }
  const Token& token() const override;
  Token& token_mut() override;

 private:
  std::vector<Token> tokens_;
  int64_t index_ = -1;
};

}  // namespace quorva::lumivar
