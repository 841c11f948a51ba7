#include "lumivar/text_analyzer.h"

#include <utility>

namespace quorva::lumivar {

TextAnalyzer::TextAnalyzer(std::unique_ptr<Tokenizer> tokenizer,
                           std::vector<std::unique_ptr<TokenFilter>> filters)
    : tokenizer_(std::move(tokenizer)), filters_(std::move(filters)) {}

TextAnalyzer::TextAnalyzer(const TextAnalyzer& other) : tokenizer_(other.tokenizer_->box_clone()) {
  filters_.reserve(other.filters_.size());
  for (const auto& f : other.filters_) filters_.push_back(f->box_clone());
}

TextAnalyzer& TextAnalyzer::operator=(const TextAnalyzer& other) {
  if (this != &other) *this = TextAnalyzer(other);
  return *this;
}

BoxTokenStream TextAnalyzer::token_stream(std::string_view text) const {
  BoxTokenStream stream = tokenizer_->token_stream(text);
  for (const auto& f : filters_) stream = f->transform(std::move(stream));
  return stream;
}

}  // namespace quorva::lumivar
