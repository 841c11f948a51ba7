#pragma once
// `LowerCaser`: replaces each token's text by its lower-case form, character by character with
// the full Unicode mapping (no context-dependent rules). All-ASCII texts are changed in place;
// others are rebuilt in a scratch buffer that is then swapped with the token's, so buffers are
// reused rather than allocated per token. Offsets and positions are unchanged.
#include <memory>
#include <string>

#include "lumivar/tokenizer/tokenizer.h"

namespace quorva::lumivar {

class LowerCaser final : public TokenFilter {
 public:
  std::unique_ptr<TokenFilter> box_clone() const override { return std::make_unique<LowerCaser>(); }
  BoxTokenStream transform(BoxTokenStream tail) const override;
};

class LowerCaserTokenStream final : public TokenStream {
 public:
  static constexpr size_t kReservedScratchBytes = 100;

  explicit LowerCaserTokenStream(BoxTokenStream tail) : tail_(std::move(tail)) {
    scratch_.reserve(kReservedScratchBytes);
  }

  bool advance() override;
  const Token& token() const override { return tail_->token(); }
  Token& token_mut() override { return tail_->token_mut(); }

 private:
  BoxTokenStream tail_;
  std::string scratch_;
};

}  // namespace quorva::lumivar
