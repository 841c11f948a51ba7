#include "base/encoding/base64_text.h"

#include <gtest/gtest.h>

#include "base/text/utf8.h"

namespace quorva::encoding {
namespace {
namespace base64_text_test {

std::string ok(const std::variant<std::string, Base64Error>& r) {
  EXPECT_TRUE(std::holds_alternative<std::string>(r));
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
}
std::string error(const std::variant<std::string, Base64Error>& r) {
  EXPECT_TRUE(std::holds_alternative<Base64Error>(r));
  return std::holds_alternative<Base64Error>(r) ? std::get<Base64Error>(r).message : "";
}

TEST(Atob, DecodesForgivingly) {
  const std::pair<const char*, std::string> cases[] = {
      {"cXVvcnZh", "quorva"},
      {"cXVv\r\n cnZh\t", "quorva"},
      {"YQ==", "a"},
      {"YQ", "a"},
      {"YR", "a"},  // spare bits ignored
      {"YWI=", "ab"},
      {"", ""},
      {"/w==", "\xc3\xbf"},  // byte 0xFF as U+00FF
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ok(atob(in)), out) << in;
  EXPECT_EQ(error(atob("YQ=")), "Invalid byte 61, offset 2.");
  EXPECT_EQ(error(atob("Y Q-x")), "Invalid byte 45, offset 2.");
  EXPECT_EQ(error(atob("YQ===")), "Invalid byte 61, offset 2.");
  EXPECT_EQ(error(atob("abcde")), "Encoded text cannot have a 6-bit remainder.");
}

TEST(Btoa, Latin1Only) {
  EXPECT_EQ(ok(btoa("quorva")), "cXVvcnZh");
  EXPECT_EQ(ok(btoa("\xc3\xbf")), "/w==");
  EXPECT_EQ(ok(btoa("")), "");
  EXPECT_EQ(error(btoa("\xc4\x80")),
            "The string to be encoded contains characters outside of the Latin1 range.");
  for (int b = 0; b < 256; ++b) {
    std::string s;
    text::append_utf8(s, static_cast<char32_t>(b));
    EXPECT_EQ(ok(atob(ok(btoa(s)))), s) << b;
  }
}

TEST(EncodeInto, NeverSplitsACharacter) {
  struct Case {
    const char* text;
    uint64_t capacity;
    size_t read, written;
  };
  const Case cases[] = {
      {"\xf0\x9f\x98\x80", 3, 0, 0},
      {"\xf0\x9f\x98\x80", 4, 2, 4},
      {"a\xc3\xa9", 2, 1, 1},
      {"a\xc3\xa9", 3, 2, 3},
      {"abc", 0, 0, 0},
      {"abc", UINT64_MAX, 3, 3},
  };
  for (const auto& c : cases) {
    auto r = encode_into_count(c.text, c.capacity);
    EXPECT_EQ(r.read, c.read) << c.text << " " << c.capacity;
    EXPECT_EQ(r.written, c.written) << c.text << " " << c.capacity;
  }
}

}  // namespace base64_text_test
}  // namespace
}  // namespace quorva::encoding
