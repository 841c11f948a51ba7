#include "lumivar/tokenizer/text_analyzer.h"

#include <utility>

#include "lumivar/tokenizer/lower_caser.h"
#include "lumivar/tokenizer/remove_long.h"
#include "lumivar/tokenizer/simple_tokenizer.h"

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
  // The simple tokenizer, the length limit and the lower-caser, in that order ("default",
  // "quorva_en"), run as one stream: the same tokens, without a virtual call per stage.
  if (filters_.size() == 2 && dynamic_cast<const SimpleTokenizer*>(tokenizer_.get())) {
    const auto* limit = dynamic_cast<const RemoveLongFilter*>(filters_[0].get());
    if (limit && dynamic_cast<const LowerCaser*>(filters_[1].get())) {
      return std::make_unique<SimpleLimitLowerStream>(text, limit->length_limit());
    }
  }
  BoxTokenStream stream = tokenizer_->token_stream(text);
  for (const auto& f : filters_) stream = f->transform(std::move(stream));
  return stream;
}

}  // namespace quorva::lumivar
