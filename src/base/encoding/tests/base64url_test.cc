#include "base/encoding/base64url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorva::encoding {
namespace {
namespace base64url_test {

TEST(Base64Url, RoundTripsWithoutPadding) {
  for (const std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00"}) {
    EXPECT_EQ(base64url_decode(base64url_encode(s)), s);
  }
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  const std::vector<uint8_t> bytes{0xfb, 0xff};
  EXPECT_EQ(base64url_encode(bytes), "-_8");
  EXPECT_EQ(base64url_decode_bytes("-_8"), bytes);
}

// Padding may complete the last group of four and nothing else; the standard alphabet's "+" and
// "/" and a lone last character are refused.
TEST(Base64Url, Decoding) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"-_8", "\xfb\xff"},
      {"-_8=", "\xfb\xff"},
      {"Zg", "f"},
      {"Zg==", "f"},
      {"Zg=", std::nullopt},
      {"Zg===", std::nullopt},
      {"Zm9v=", std::nullopt},
      {"=", std::nullopt},
      {"+/8", std::nullopt},
      {"a", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Zm 9v", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
    const std::optional<std::vector<uint8_t>> bytes = base64url_decode_bytes(c.text);
    EXPECT_EQ(bytes.has_value(), c.bytes.has_value()) << c.text;
  }
}

}  // namespace base64url_test
}  // namespace
}  // namespace quorva::encoding
