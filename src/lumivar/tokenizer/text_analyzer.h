#pragma once
// A text analyzer: one tokenizer followed by an ordered list of token filters.
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "lumivar/tokenizer/tokenizer.h"

namespace quorva::lumivar {

class TextAnalyzer {
 public:
  TextAnalyzer(std::unique_ptr<Tokenizer> tokenizer,
               std::vector<std::unique_ptr<TokenFilter>> filters);

  // Copies the tokenizer and every filter with `box_clone`: the copy shares nothing.
  TextAnalyzer(const TextAnalyzer& other);
  TextAnalyzer& operator=(const TextAnalyzer& other);
  TextAnalyzer(TextAnalyzer&&) noexcept = default;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;

  // The tokenizer's stream over `text` (borrowed, must outlive the stream), wrapped by each
  // filter in list order: the first filter sees the tokenizer's tokens, the last one's stream is
  // returned.
  BoxTokenStream token_stream(std::string_view text) const;

 private:
  std::unique_ptr<Tokenizer> tokenizer_;
  std::vector<std::unique_ptr<TokenFilter>> filters_;
};

}  // namespace quorva::lumivar
