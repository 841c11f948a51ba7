#pragma once
// `RemoveLongFilter`: drops tokens whose text is `length_limit` bytes or longer, as the stream it
// wraps hands them out. A dropped token's position stays used, leaving a gap before the next one.
#include <cstdint>
#include <memory>

#include "lumivar/tokenizer/tokenizer.h"

namespace quorva::lumivar {

class RemoveLongFilter final : public TokenFilter {
 public:
  explicit RemoveLongFilter(uint64_t length_limit) : length_limit_(length_limit) {}

  uint64_t length_limit() const { return length_limit_; }

  std::unique_ptr<TokenFilter> box_clone() const override {
    return std::make_unique<RemoveLongFilter>(length_limit_);
  }
  BoxTokenStream transform(BoxTokenStream tail) const override;

 private:
  uint64_t length_limit_;
};

class RemoveLongFilterStream final : public TokenStream {
 public:
  RemoveLongFilterStream(uint64_t length_limit, BoxTokenStream tail)
      : length_limit_(length_limit), tail_(std::move(tail)) {}

  bool advance() override {
    while (tail_->advance()) {
      if (tail_->token().text.size() < length_limit_) return true;
    }
    return false;
  }
  const Token& token() const override { return tail_->token(); }
  Token& token_mut() override { return tail_->token_mut(); }

 private:
  uint64_t length_limit_;
  BoxTokenStream tail_;
};

inline BoxTokenStream RemoveLongFilter::transform(BoxTokenStream tail) const {
  return std::make_unique<RemoveLongFilterStream>(length_limit_, std::move(tail));
}

}  // namespace quorva::lumivar
