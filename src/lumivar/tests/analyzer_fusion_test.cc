#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lumivar/tokenizer/lower_caser.h"
#include "lumivar/tokenizer/remove_long.h"
#include "lumivar/tokenizer/simple_tokenizer.h"
#include "lumivar/tokenizer/text_analyzer.h"

namespace quorva::lumivar {
namespace {
namespace analyzer_fusion_test {

std::vector<Token> tokens_of(TokenStream& s) {
  std::vector<Token> out;
  s.process([&](const Token& t) { out.push_back(t); });
  return out;
}

// The analyzer of a simple tokenizer, a length limit and the lower-caser runs as one fused
// stream; it must give exactly the tokens of the three stages chained.
TEST(TextAnalyzer, FusedStreamEqualsTheChainedStages) {
  static const char* pieces[] = {"Hello",     "WORLD",
                                 "x",         "état",
                                 "ÉCOLE",     "İstanbul",
                                 "ΣΟΦΙΑ",     "2ème",
                                 ",",         " ",
                                 "  ",        "-",
                                 "\xFF",      "\xC3",
                                 "a\xCC\x81", "\xE2\x80\xAF",
                                 "42",        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
  std::mt19937 rng(3);
  for (uint64_t limit : {uint64_t{5}, uint64_t{32}, uint64_t{40}}) {
    std::vector<std::unique_ptr<TokenFilter>> filters;
    filters.push_back(std::make_unique<RemoveLongFilter>(limit));
    filters.push_back(std::make_unique<LowerCaser>());
    const TextAnalyzer fused(std::make_unique<SimpleTokenizer>(), std::move(filters));
    for (int round = 0; round < 300; ++round) {
      std::string text;
      for (int k = 0; k < static_cast<int>(rng() % 12); ++k)
        text += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
      auto a = fused.token_stream(text);
      auto chained = LowerCaser().transform(
          RemoveLongFilter(limit).transform(SimpleTokenizer().token_stream(text)));
      const auto x = tokens_of(*a), y = tokens_of(*chained);
      ASSERT_EQ(x.size(), y.size()) << text;
      for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(x[i], y[i]) << text;
    }
  }
}

}  // namespace analyzer_fusion_test
}  // namespace
}  // namespace quorva::lumivar
