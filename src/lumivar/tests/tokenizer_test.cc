#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lumivar/tokenizer/empty_tokenizer.h"
#include "lumivar/tokenizer/lower_caser.h"
#include "lumivar/tokenizer/remove_long.h"
#include "lumivar/tokenizer/simple_tokenizer.h"
#include "lumivar/tokenizer/stemmer.h"
#include "lumivar/tokenizer/text_analyzer.h"
#include "lumivar/tokenizer/tokenizer_manager.h"

namespace quorva::lumivar {
namespace {
namespace tokenizer_test {

struct Tok {
  std::string text;
  uint64_t from, to, position;
  friend bool operator==(const Tok&, const Tok&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Tok& t) {
    return os << "{" << t.text << " " << t.from << "-" << t.to << " @" << t.position << "}";
  }
};

std::vector<Tok> collect(TokenStream& stream) {
  std::vector<Tok> out;
  stream.process([&](const Token& t) {
    EXPECT_EQ(t.position_length, 1u);
    out.push_back({t.text, t.offset_from, t.offset_to, t.position});
  });
  return out;
}

std::vector<Tok> simple(const std::string& text) {
  auto stream = SimpleTokenizer().token_stream(text);
  return collect(*stream);
}

// The "default" analyzer shape: simple tokens, long ones dropped, then lower-cased.
TextAnalyzer default_like(uint64_t limit) {
  std::vector<std::unique_ptr<TokenFilter>> filters;
  filters.push_back(std::make_unique<RemoveLongFilter>(limit));
  filters.push_back(std::make_unique<LowerCaser>());
  return TextAnalyzer(std::make_unique<SimpleTokenizer>(), std::move(filters));
}

std::vector<Tok> analyze(const TextAnalyzer& analyzer, const std::string& text) {
  auto stream = analyzer.token_stream(text);
  return collect(*stream);
}

TEST(SimpleTokenizer, SplitsOnNonAlphanumericCharacters) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"  ,.;!  ", {}},
      {"Hello, World!", {"Hello", "World"}},
      {"snake_case-and.dots", {"snake", "case", "and", "dots"}},
      {"abc123 x9", {"abc123", "x9"}},
      {"état 2ème", {"état", "2ème"}},
      // CJK ideographs are Alphabetic: one run, no word segmentation.
      {"中文 字", {"中文", "字"}},
      // Numeric categories: Nd (Arabic-Indic three), Nl (Roman numeral twelve), No (superscript
      // two, one half).
      {"\u0663x \u216B \u00B2\u00BD", {"\u0663x", "\u216B", "\u00B2\u00BD"}},
      // No-break space, ideographic space, emoji and a combining accent are separators.
      {"a\u00A0b\u3000c\U0001F600d", {"a", "b", "c", "d"}},
      {"cafe\u0301s", {"cafe", "s"}},
      // Greek and Cyrillic letters.
      {"ΟΔΟΣ Привет", {"ΟΔΟΣ", "Привет"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Tok& t : simple(c.text)) got.push_back(t.text);
    EXPECT_EQ(got, c.tokens) << c.text;
  }
}

TEST(SimpleTokenizer, ByteOffsetsAndPositions) {
  EXPECT_EQ(simple("état 2ème"), (std::vector<Tok>{{"état", 0, 5, 0}, {"2ème", 6, 11, 1}}));
  // Runs of separators leave no gaps in positions.
  EXPECT_EQ(simple("--a,,,\u00A0bc--"), (std::vector<Tok>{{"a", 2, 3, 0}, {"bc", 8, 10, 1}}));
  // A token that ends the text.
  EXPECT_EQ(simple("x"), (std::vector<Tok>{{"x", 0, 1, 0}}));
}

TEST(SimpleTokenizer, ExhaustedStreamStaysExhausted) {
  auto stream = SimpleTokenizer().token_stream("one");
  ASSERT_NE(stream->next(), nullptr);
  EXPECT_EQ(stream->next(), nullptr);
  EXPECT_FALSE(stream->advance());
  EXPECT_FALSE(stream->advance());
}

TEST(SimpleTokenizer, MalformedUtf8IsASeparatorAndNeverSplitsACharacter) {
  // A stray continuation byte, a truncated sequence, an overlong '/', an encoded surrogate.
  const std::string text = std::string("ab\x80") + "cd\xC3" + " \xC0\xAF" + "ef\xED\xA0\x80g";
  std::vector<std::string> got;
  for (const Tok& t : simple(text)) got.push_back(t.text);
  EXPECT_EQ(got, (std::vector<std::string>{"ab", "cd", "ef", "g"}));
  // A multi-byte character cut off at the end of the text.
  got.clear();
  for (const Tok& t : simple("é\xC3")) got.push_back(t.text);
  EXPECT_EQ(got, std::vector<std::string>{"é"});
}

TEST(TextAnalyzer, DefaultShapeLowerCasesAndKeepsOffsets) {
  EXPECT_EQ(analyze(default_like(40), "Hello, World!"),
            (std::vector<Tok>{{"hello", 0, 5, 0}, {"world", 7, 12, 1}}));
  EXPECT_TRUE(analyze(default_like(40), "").empty());
}

TEST(LowerCaser, FullMappingCharacterByCharacter) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"ÉCOLE", "école"},
      {"MiXeD123", "mixed123"},
      // Capital dotted I: its full mapping is two characters (i, combining dot above), three
      // bytes from two.
      {"\u0130", "i\u0307"},
      {"\u0130STANBUL", "i\u0307stanbul"},
      // Each character on its own: a final capital sigma becomes the ordinary small sigma.
      {"ΟΔΟΣ", "οδοσ"},
      {"ПРИВЕТ", "привет"},
      {"中文", "中文"},
  };
  for (const Case& c : cases) {
    auto got = analyze(default_like(1000), c.in);
    ASSERT_EQ(got.size(), 1u) << c.in;
    EXPECT_EQ(got[0].text, c.out) << c.in;
    // Offsets still point at the original bytes.
    EXPECT_EQ(got[0].to - got[0].from, c.in.size()) << c.in;
  }
}

TEST(RemoveLongFilter, DropsAtTheLimitAndLeavesAPositionGap) {
  const std::string long40(40, 'x');
  EXPECT_EQ(analyze(default_like(40), "ab " + long40 + " cd"),
            (std::vector<Tok>{{"ab", 0, 2, 0}, {"cd", 44, 46, 2}}));
  const std::string word39(39, 'y');
  auto kept = analyze(default_like(40), word39);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text, word39);
  // Every token too long: nothing at all.
  EXPECT_TRUE(analyze(default_like(3), "abc defg").empty());
}

TEST(TextAnalyzer, ClonesAreIndependent) {
  const TextAnalyzer original = default_like(4);
  TextAnalyzer copy = original;
  TextAnalyzer other = default_like(100);
  other = copy;
  const std::string text = "abc ABCD Ab";
  const std::vector<Tok> want = {{"abc", 0, 3, 0}, {"ab", 9, 11, 2}};
  EXPECT_EQ(analyze(original, text), want);
  EXPECT_EQ(analyze(copy, text), want);
  EXPECT_EQ(analyze(other, text), want);
  // Two streams of one analyzer at once do not disturb each other.
  auto s1 = original.token_stream("one two");
  auto s2 = original.token_stream("six");
  ASSERT_TRUE(s1->advance());
  ASSERT_TRUE(s2->advance());
  ASSERT_TRUE(s1->advance());
  EXPECT_EQ(s1->token().text, "two");
  EXPECT_EQ(s2->token().text, "six");
}

TEST(Token, DefaultAndDebugForm) {
  Token t;
  EXPECT_EQ(t.position, UINT64_MAX);
  EXPECT_GE(t.text.capacity(), 200u);
  t.position = 0;
  t.offset_to = 5;
  t.text = "he\"y";
  EXPECT_EQ(t.debug_string(),
            "Token { offset_from: 0, offset_to: 5, position: 0, text: \"he\\\"y\", "
            "position_length: 1 }");
}

TEST(Stemmer, EnStemAndTheDefaultRegistry) {
  const TokenizerManager m = TokenizerManager::default_manager();
  struct Case {
    const char* analyzer;
    std::string text;
    std::vector<Tok> tokens;
  };
  const std::string long_word(40, 'x');
  const std::vector<Case> cases = {
      {"en_stem", "running", {{"run", 0, 7, 0}}},
      {"default", "running", {{"running", 0, 7, 0}}},
      {"en_stem",
       "Ponies, CARESSES and generously",
       {{"poni", 0, 6, 0}, {"caress", 8, 16, 1}, {"and", 17, 20, 2}, {"generous", 21, 31, 3}}},
      // Long tokens are dropped before stemming; their position stays used.
      {"en_stem", "dogs " + long_word + " cats", {{"dog", 0, 4, 0}, {"cat", 46, 50, 2}}},
      {"raw", "Running Dogs", {{"Running Dogs", 0, 12, 0}}},
      {"whitespace", "Running Dogs", {{"Running", 0, 7, 0}, {"Dogs", 8, 12, 1}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(analyze(*m.get(c.analyzer), c.text), c.tokens) << c.analyzer << " " << c.text;
  EXPECT_FALSE(m.get("en").has_value());

  // Registering a name again replaces it for later lookups; analyzers handed out keep theirs.
  const TextAnalyzer before = *m.get("default");
  m.register_analyzer("default", TextAnalyzer(std::make_unique<RawTokenizer>(), {}));
  EXPECT_EQ(analyze(*m.get("default"), "A b"), (std::vector<Tok>{{"A b", 0, 3, 0}}));
  EXPECT_EQ(analyze(before, "A b"), (std::vector<Tok>{{"a", 0, 1, 0}, {"b", 2, 3, 1}}));
  // A fresh default registry is unaffected: copies of one registry share it, others do not.
  EXPECT_EQ(analyze(*TokenizerManager::default_manager().get("default"), "A").front().text, "a");
}

TEST(Stemmer, EveryLanguageStems) {
  for (int l = 0; l <= static_cast<int>(Language::kTurkish); ++l) {
    std::vector<std::unique_ptr<TokenFilter>> filters;
    filters.push_back(std::make_unique<Stemmer>(static_cast<Language>(l)));
    const TextAnalyzer a(std::make_unique<SimpleTokenizer>(), std::move(filters));
    // Copies of the analyzer stem on their own stemmers.
    const TextAnalyzer copy = a;
    const auto tokens = analyze(copy,
                                "abc d\xC3\xA9"
                                "f");
    ASSERT_EQ(tokens.size(), 2u) << snowball_algorithm(static_cast<Language>(l));
    EXPECT_FALSE(tokens[0].text.empty());
  }
  std::vector<std::unique_ptr<TokenFilter>> fr;
  fr.push_back(std::make_unique<Stemmer>(Language::kFrench));
  EXPECT_EQ(
      analyze(TextAnalyzer(std::make_unique<SimpleTokenizer>(), std::move(fr)), "continuellement"),
      (std::vector<Tok>{{"continuel", 0, 15, 0}}));
}

}  // namespace tokenizer_test
}  // namespace
}  // namespace quorva::lumivar
