#include "search/levenshtein_dfa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/text/utf8.h"
#include "search/tests/edit_distance.h"

namespace quorva::search {
namespace {
namespace levenshtein_dfa_test {

using testing::chars_of;

size_t expected(std::string_view word, std::string_view query, bool prefix) {
  return testing::fuzzy_distance(word, query, prefix);
}

void expect_distance(const LevenshteinDfa& dfa, std::string_view word, std::string_view query,
                     uint8_t max, bool prefix) {
  const size_t want = expected(word, query, prefix);
  const Distance got = dfa.distance(dfa.eval(word));
  if (want <= max) {
    EXPECT_EQ(got, (Distance{true, static_cast<uint8_t>(want)}))
        << "query '" << query << "' word '" << word << "' max " << int(max) << " prefix " << prefix;
  } else {
    EXPECT_FALSE(got.exact) << "query '" << query << "' word '" << word << "' max " << int(max)
                            << " prefix " << prefix;
  }
}

TEST(LevenshteinDfa, AcceptanceRules) {
  struct Case {
    const char* query;
    uint8_t max;
    bool prefix;
    const char* word;
    int distance;  // -1: not accepted
  };
  const Case cases[] = {
      {"cat", 0, false, "cat", 0},     {"cat", 0, false, "cats", -1},
      {"cat", 0, false, "ca", -1},     {"cat", 0, true, "category", 0},
      {"cat", 0, true, "ca", -1},      {"cat", 0, true, "cat", 0},
      {"", 0, false, "", 0},           {"", 0, true, "anything", 0},
      {"", 1, false, "a", 1},          {"abcd", 1, false, "bacd", -1},  // a swap is two edits
      {"abcd", 2, false, "bacd", 2},   {"abcd", 1, false, "abd", 1},
      {"abcd", 1, false, "abxcd", 1},  {"abcd", 1, false, "abxd", 1},
      {"abcd", 1, true, "abxdefg", 1}, {"abcd", 2, true, "xy", -1},
      {"café", 1, false, "cafe", 1},   {"café", 0, false, "café", 0},
      {"中文", 1, false, "中", 1},     {"中文", 1, false, "中文字", 1},
      {"😀a", 1, false, "a", 1},        {"😀a", 1, false, "😁a", 1},
      {"a", 0, true, "a\xff", -1},     {"ab", 1, false, "a\xc3", -1},
  };
  for (const Case& c : cases) {
    LevenshteinDfa dfa = build_fuzzy_dfa(c.query, c.max, c.prefix);
    Distance d = dfa.distance(dfa.eval(c.word));
    if (c.distance < 0) {
      EXPECT_FALSE(d.exact) << c.query << " / " << c.word;
    } else {
      EXPECT_EQ(d, (Distance{true, static_cast<uint8_t>(c.distance)}))
          << c.query << " / " << c.word;
    }
  }
}

// Random queries and words over a mixed alphabet of one- to four-byte characters, against the
// brute-force distance, for every maximum distance, plain and prefix.
TEST(LevenshteinDfa, MatchesBruteForce) {
  const std::vector<std::string> alphabet = {"a", "b", "c", "é", "ß", "€", "中", "😀"};
  std::mt19937 rng(7);
  auto random_word = [&](size_t max_len) {
    std::string w;
    const size_t len = rng() % (max_len + 1);
    for (size_t i = 0; i < len; ++i) w += alphabet[rng() % alphabet.size()];
    return w;
  };
  for (int round = 0; round < 150; ++round) {
    const std::string query = random_word(5);
    for (uint8_t max = 0; max <= 2; ++max) {
      for (bool prefix : {false, true}) {
        LevenshteinDfa dfa = build_fuzzy_dfa(query, max, prefix);
        for (int w = 0; w < 40; ++w) expect_distance(dfa, random_word(7), query, max, prefix);
        // A word near the query: one character inserted at a character boundary.
        std::string near = query;
        size_t at = 0;
        for (size_t skip = rng() % (chars_of(query).size() + 1); skip > 0; --skip) {
          at += text::decode_utf8(std::string_view(near).substr(at)).length;
        }
        near.insert(at, alphabet[rng() % alphabet.size()]);
        expect_distance(dfa, near, query, max, prefix);
        expect_distance(dfa, query, query, max, prefix);
      }
    }
  }
}

// The dead state is only reached where no continuation can be accepted any more: walking a
// byte at a time, once dead, no extension of the word is within the distance.
TEST(LevenshteinDfa, DeadStateIsFinal) {
  const std::vector<std::string> alphabet = {"a", "b", "é", "中"};
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::string query, word;
    for (size_t i = rng() % 4; i > 0; --i) query += alphabet[rng() % alphabet.size()];
    for (size_t i = rng() % 6; i > 0; --i) word += alphabet[rng() % alphabet.size()];
    const uint8_t max = static_cast<uint8_t>(rng() % 3);
    LevenshteinDfa dfa = build_fuzzy_dfa(query, max, false);
    if (dfa.eval(word) != LevenshteinDfa::kDead) continue;
    // Every character-level extension of a dead word is rejected: its distance only grows past
    // the gap between the lengths, which the brute force confirms for a few random tails.
    for (int t = 0; t < 5; ++t) {
      std::string longer = word;
      for (size_t i = rng() % 3; i > 0; --i) longer += alphabet[rng() % alphabet.size()];
      EXPECT_GT(expected(longer, query, false), max) << query << " / " << longer;
    }
  }
}

// A long text gives a number of states linear in its length (each state keeps only the 2d + 1
// positions within reach), and still counts its edits exactly.
TEST(LevenshteinDfa, LongTextStaysLinear) {
  std::string query;
  for (int i = 0; i < 400; ++i) query += static_cast<char>('a' + (i * 7) % 26);
  LevenshteinDfa dfa = build_fuzzy_dfa(query, 2, false);
  EXPECT_LT(dfa.num_char_states(), 17 * (query.size() + 1));
  std::string two = query, three = query;
  two[10] = 'Z';
  two.erase(200, 1);
  three[10] = 'Z';
  three.erase(200, 1);
  three.insert(300, "é");
  EXPECT_EQ(dfa.distance(dfa.eval(two)), (Distance{true, 2}));
  EXPECT_FALSE(dfa.distance(dfa.eval(three)).exact);
}

TEST(LevenshteinDfaDeathTest, DistanceAboveTwo) {
  EXPECT_DEATH(build_fuzzy_dfa("abc", 3, false), "assertion failed: distance <= 2");
}

}  // namespace levenshtein_dfa_test
}  // namespace
}  // namespace quorva::search
