#include "text_search/quorva_en.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorva::text_search {
namespace {
namespace quorva_en_test {

struct Tok {
  std::string text;
  uint64_t position;
  friend bool operator==(const Tok&, const Tok&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Tok& t) {
    return os << t.text << "@" << t.position;
  }
};

std::vector<Tok> analyze(const std::string& text) {
  std::vector<Tok> out;
  auto stream = quorva_en().token_stream(text);
  stream->process([&](const lumivar::Token& t) { out.push_back({t.text, t.position}); });
  return out;
}

std::vector<std::string> sorted_tokens(std::string text) {
  std::vector<std::string> out;
  const auto tokens = tokenize(std::move(text));
  for (const auto& t : tokens.tokens()) out.emplace_back(t.view());
  std::sort(out.begin(), out.end());
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(QuorvaEn, TokensWithPositions) {
  EXPECT_EQ(analyze("Hello,  World, hello"),
            (std::vector<Tok>{{"hello", 0}, {"world", 1}, {"hello", 2}}));
  // A dropped word keeps its position: the next token's position is 2.
  EXPECT_EQ(analyze("short " + std::string(40, 'w') + " words"),
            (std::vector<Tok>{{"short", 0}, {"words", 2}}));
  EXPECT_TRUE(analyze("").empty());
  EXPECT_TRUE(analyze("!?, -- ...").empty());
}

// The limit is 32 bytes of the token as the tokenizer cuts it, before lower-casing changes its
// length.
TEST(QuorvaEn, LengthLimitCountsBytesBeforeLowerCasing) {
  struct Case {
    std::string token;
    bool kept;
  };
  const std::string kelvin = "\u212A";  // 3 bytes, lower-cases to "k" (1 byte)
  const std::string dotted = "\u0130";  // 2 bytes, lower-cases to 3 bytes
  const std::vector<Case> cases = {
      {std::string(31, 'a'), true},       {std::string(32, 'a'), false},
      {std::string(31, 'A'), true},       {repeat("é", 15) + "a", true},  // 31 bytes, 16 characters
      {repeat("é", 16), false},                                           // 32 bytes
      {repeat(kelvin, 10) + "A", true},    // 31 bytes; 11 after lower-casing
      {repeat(kelvin, 10) + "AB", false},  // 32 bytes; 12 after lower-casing
      {repeat(dotted, 15) + "A", true},    // 31 bytes; 46 after lower-casing
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.token.size() == 31 || c.token.size() == 32) << c.token;
    auto got = analyze("x " + c.token + " y");
    ASSERT_EQ(got.size(), c.kept ? 3u : 2u) << c.token;
    EXPECT_EQ(got.back(), (Tok{"y", 2})) << c.token;
  }
  auto big = analyze(repeat(dotted, 15) + "A");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].text, repeat("i\u0307", 15) + "a");
}

TEST(QuorvaEn, UnicodeSplittingAndCaseMapping) {
  EXPECT_EQ(analyze("ÉCOLE état-2ème ΟΔΟΣ"),
            (std::vector<Tok>{{"école", 0}, {"état", 1}, {"2ème", 2}, {"οδοσ", 3}}));
  EXPECT_EQ(analyze("naïve\u00A0CAFÉ\U0001F600中文"),
            (std::vector<Tok>{{"naïve", 0}, {"café", 1}, {"中文", 2}}));
}

TEST(Tokenize, DistinctTokens) {
  EXPECT_EQ(sorted_tokens("Cat, cat and CAT"), (std::vector<std::string>{"and", "cat"}));
  EXPECT_EQ(sorted_tokens("the quick brown fox jumps over the lazy dog THE END"),
            (std::vector<std::string>{"brown", "dog", "end", "fox", "jumps", "lazy", "over",
                                      "quick", "the"}));
  EXPECT_TRUE(sorted_tokens("").empty());
  EXPECT_TRUE(sorted_tokens(std::string(32, 'z') + " ,,").empty());
}

// No cap on the number of tokens (the query compiler's cap of 16 is its own).
TEST(Tokenize, NoTokenLimit) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "w" + std::to_string(i) + " ";
  EXPECT_EQ(tokenize(text).tokens().size(), 100u);
}

}  // namespace quorva_en_test
}  // namespace
}  // namespace quorva::text_search
