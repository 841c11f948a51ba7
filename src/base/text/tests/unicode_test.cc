#include "base/text/unicode.h"

#include <gtest/gtest.h>

namespace quorva::text {
namespace {
namespace unicode_test {

TEST(Unicode, WordCharactersAreAlphabeticOrNumeric) {
  struct Case {
    char32_t c;
    bool word;
  };
  const Case cases[] = {
      {U'a', true},       {U'Z', true},  {U'7', true},      {U'_', false},
      {U'-', false},      {U' ', false}, {U'\u00e9', true},  // é
      {U'\u0663', true},                                     // Arabic-Indic three (Nd)
      {U'\u2167', true},                                     // Roman numeral eight (Nl)
      {U'\u00bd', true},                                     // one half (No)
      {U'\u4e2d', true},                                     // CJK ideograph
      {U'\u00a0', false},                                    // no-break space
      {U'\u2014', false},                                    // em dash
  };
  for (const auto& c : cases) EXPECT_EQ(is_alphanumeric(c.c), c.word) << uint32_t(c.c);
}

TEST(Unicode, LowerCasingIsFullAndContextFree) {
  EXPECT_EQ(to_lowercase("Hello WORLD"), "hello world");
  // U+0130 (I with dot above) lower-cases to two characters.
  EXPECT_EQ(to_lowercase("\xc4\xb0"), "i\xcc\x87");
  // A final capital sigma maps to the ordinary small sigma: no context rules.
  EXPECT_EQ(to_lowercase("\xce\xa3\xce\xa3"), "\xcf\x83\xcf\x83");
  EXPECT_EQ(to_lowercase("\xff"), "\xef\xbf\xbd");
}

}  // namespace unicode_test
}  // namespace
}  // namespace quorva::text
