#include "text_search/quorva_en.h"

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "lumivar/tokenizer/lower_caser.h"
#include "lumivar/tokenizer/remove_long.h"
#include "lumivar/tokenizer/simple_tokenizer.h"

namespace quorva::text_search {

lumivar::TextAnalyzer quorva_en() {
  std::vector<std::unique_ptr<lumivar::TokenFilter>> filters;
  // The limit comes first, so it measures the text before lower-casing changes its length.
  filters.push_back(std::make_unique<lumivar::RemoveLongFilter>(kMaxTokenBytes));
  filters.push_back(std::make_unique<lumivar::LowerCaser>());
  return lumivar::TextAnalyzer(std::make_unique<lumivar::SimpleTokenizer>(), std::move(filters));
}

common::document_index_keys::SearchValueTokens tokenize(std::string text) {
  const lumivar::TextAnalyzer analyzer = quorva_en();
  std::set<std::string> tokens;
  auto stream = analyzer.token_stream(text);
  stream->process([&](const lumivar::Token& t) { tokens.insert(t.text); });
  return common::document_index_keys::SearchValueTokens::from_set(tokens);
}

}  // namespace quorva::text_search
