#pragma once
// Brute-force character edit distances for checking the automata and the fuzzy lookups.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/text/utf8.h"

namespace quorva::search::testing {

inline std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto c = text::decode_utf8(s.substr(i));
    out.push_back(c.code_point);
    i += c.length;
  }
  return out;
}

// Insertions, deletions and substitutions of characters; no transpositions.
inline size_t levenshtein(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The distance of `word` to `query`; in prefix form the best of the word's prefixes.
inline size_t fuzzy_distance(std::string_view word, std::string_view query, bool prefix) {
  auto w = chars_of(word);
  auto q = chars_of(query);
  if (!prefix) return levenshtein(w, q);
  size_t best = SIZE_MAX;
  for (size_t len = 0; len <= w.size(); ++len) {
    best = std::min(best, levenshtein(std::vector<char32_t>(w.begin(), w.begin() + len), q));
  }
  return best;
}

}  // namespace quorva::search::testing
