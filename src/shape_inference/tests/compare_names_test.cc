// `compare_names` orders names by their bytes with word loads; it must agree with a plain byte
// comparison (unsigned, a proper prefix first) for every length split and every byte position.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "shape_inference/shape.h"

namespace quorva::shape_inference {
namespace {
namespace compare_names_test {

int sign(int c) { return (c > 0) - (c < 0); }

void expect_order(const std::string& a, const std::string& b) {
  const int want = sign(std::string_view(a).compare(b));
  EXPECT_EQ(compare_names(a, b), want) << '"' << a << "\" vs \"" << b << '"';
  EXPECT_EQ(compare_names(b, a), -want) << '"' << b << "\" vs \"" << a << '"';
}

TEST(CompareNamesTest, AgreesWithByteOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"", "a"},           {"a", "b"},          {"ab", "a"},
      {"abc", "abd"},    {"_id", "_creationTime"}, {"Z", "_"},     {"_", "a"},
      {"abcdefgh", "abcdefgh"}, {"abcdefgh", "abcdefgi"}, {"abcdefgh", "abcdefghi"},
      {"abcdefghijk", "abcdefghijl"}, {"abcdefghijk", "abcdefgxijk"},
      {std::string("a\x80"), std::string("a\x7f")}, {std::string("\xff"), "a"},
  };
  for (const auto& [a, b] : cases) expect_order(a, b);

  // Every length pair up to 20 and a difference at every position, with bytes from both halves
  // of the byte range so that signedness would show.
  std::mt19937 rng(3);
  for (size_t la = 0; la <= 20; ++la) {
    for (size_t lb = 0; lb <= 20; ++lb) {
      std::string a(la, 'x');
      for (auto& c : a) c = static_cast<char>(rng() % 256);
      std::string b = a.substr(0, std::min(la, lb));
      while (b.size() < lb) b.push_back(static_cast<char>(rng() % 256));
      expect_order(a, b);
      for (size_t i = 0; i < std::min(la, lb); ++i) {
        std::string c = b;
        c[i] = static_cast<char>(static_cast<unsigned char>(c[i]) ^ (1u << (rng() % 8)));
        expect_order(a, c);
      }
    }
  }
}

}  // namespace compare_names_test
}  // namespace
}  // namespace quorva::shape_inference
