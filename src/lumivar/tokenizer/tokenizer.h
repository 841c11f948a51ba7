#pragma once
// The analysis pipeline: a `Tokenizer` cuts a text into a `TokenStream`; each `TokenFilter` wraps
// the stream before it and may change, drop or keep its tokens.
//
// A stream owns its current token and, for a filter stream, the stream it wraps; it borrows the
// text it was made from, which must outlive it. Streams are used once, by one thread at a time.
#include <functional>
#include <memory>
#include <string_view>

#include "lumivar/tokenizer/token.h"

namespace quorva::lumivar {

class TokenStream {
 public:
  virtual ~TokenStream() = default;

  // Moves to the next token; false when there is none (the stream then stays exhausted).
  virtual bool advance() = 0;
  // The current token; meaningful only after an `advance` that returned true.
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;

  // `advance` then `token`: the current token, or null at the end.
  const Token* next() { return advance() ? &token() : nullptr; }
  // Passes every remaining token to `sink`.
  void process(const std::function<void(const Token&)>& sink) {
    while (advance()) sink(token());
  }
};

using BoxTokenStream = std::unique_ptr<TokenStream>;

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // An independent copy.
  virtual std::unique_ptr<Tokenizer> box_clone() const = 0;
  // A stream over `text` (borrowed, must outlive the stream).
  virtual BoxTokenStream token_stream(std::string_view text) const = 0;
};

class TokenFilter {
 public:
  virtual ~TokenFilter() = default;
  virtual std::unique_ptr<TokenFilter> box_clone() const = 0;
  // A stream that wraps (and owns) `tail`.
  virtual BoxTokenStream transform(BoxTokenStream tail) const = 0;
};

}  // namespace quorva::lumivar
