#pragma once
// The token stream of a facet field: over a facet's encoded path (segments joined by 0x00) one
// token per prefix: the root (empty text), then each prefix ending at a separator, then the whole
// path. The root facet yields only the empty token. Offsets and positions are not set.
#include <string_view>

#include "lumivar/tokenizer/tokenizer.h"

namespace quorva::lumivar {

class FacetTokenStream final : public TokenStream {
 public:
  // Borrows the path, which must outlive the stream.
  explicit FacetTokenStream(std::string_view encoded_path) : path_(encoded_path) { token_.text.clear(); }

  bool advance() override {
    switch (state_) {
      case State::kRootPending:
        state_ = path_.empty() ? State::kDone : State::kAtCursor;
        cursor_ = 0;
        return true;
      case State::kAtCursor: {
        const size_t p = path_.find('\0', cursor_ + 1);
        if (p != std::string_view::npos) {
          token_.text.append(path_.substr(cursor_, p - cursor_));
          cursor_ = p;
        } else {
          token_.text.append(path_.substr(cursor_));
          state_ = State::kDone;
        }
        return true;
      }
      case State::kDone:
        return false;
    }
    return false;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  enum class State { kRootPending, kAtCursor, kDone };
  std::string_view path_;
  State state_ = State::kRootPending;
  size_t cursor_ = 0;
  Token token_;
};

}  // namespace quorva::lumivar
