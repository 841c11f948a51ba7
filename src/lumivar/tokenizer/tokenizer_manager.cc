#include "lumivar/tokenizer/tokenizer_manager.h"

#include <mutex>
#include <vector>

#include "lumivar/tokenizer/empty_tokenizer.h"
#include "lumivar/tokenizer/lower_caser.h"
#include "lumivar/tokenizer/remove_long.h"
#include "lumivar/tokenizer/simple_tokenizer.h"
#include "lumivar/tokenizer/stemmer.h"

namespace quorva::lumivar {

TokenizerManager::TokenizerManager() : inner_(std::make_shared<Inner>()) {}

TokenizerManager TokenizerManager::default_manager() {
  TokenizerManager m;
  m.register_analyzer("raw", TextAnalyzer(std::make_unique<RawTokenizer>(), {}));
  std::vector<std::unique_ptr<TokenFilter>> filters;
  filters.push_back(std::make_unique<RemoveLongFilter>(40));
  filters.push_back(std::make_unique<LowerCaser>());
  m.register_analyzer("default",
                      TextAnalyzer(std::make_unique<SimpleTokenizer>(), std::move(filters)));
  std::vector<std::unique_ptr<TokenFilter>> stem_filters;
  stem_filters.push_back(std::make_unique<RemoveLongFilter>(40));
  stem_filters.push_back(std::make_unique<LowerCaser>());
  stem_filters.push_back(std::make_unique<Stemmer>(Language::kEnglish));
  m.register_analyzer("en_stem",
                      TextAnalyzer(std::make_unique<SimpleTokenizer>(), std::move(stem_filters)));
  m.register_analyzer("whitespace", TextAnalyzer(std::make_unique<WhitespaceTokenizer>(), {}));
  return m;
}

void TokenizerManager::register_analyzer(std::string_view name, TextAnalyzer analyzer) const {
  std::unique_lock lock(inner_->mu);
  inner_->analyzers.insert_or_assign(std::string(name), std::move(analyzer));
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  std::shared_lock lock(inner_->mu);
  auto it = inner_->analyzers.find(std::string(name));
  if (it == inner_->analyzers.end()) return std::nullopt;
  return it->second;
}

TextAnalyzer empty_analyzer() { return TextAnalyzer(std::make_unique<EmptyTokenizer>(), {}); }

}  // namespace quorva::lumivar
