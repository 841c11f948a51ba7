#include "base/mime/mime.h"

#include <gtest/gtest.h>

namespace quorva::mime {
namespace {

TEST(MediaType, Parses) {
  struct Case {
    const char* text;
    const char* essence;   // null: no media type
    const char* boundary;  // null: no such parameter
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "multipart/form-data", "abc"},
      {"  Multipart/Form-Data ; BOUNDARY=\"a\\\"b c\" ; x=1", "multipart/form-data", "a\"b c"},
      {"text/plain;boundary=a;boundary=b", "text/plain", "a"},
      {"text/plain;boundary=;boundary=b", "text/plain", "b"},
      {"text/plain;boundary=\"unterminated", "text/plain", "unterminated"},
      {"text/plain;;boundary=x", "text/plain", "x"},
      {"text/plain;bound ary=x", "text/plain", nullptr},
      {"text/plain;boundary=\"\xc3\xa9\"", "text/plain", "\xc3\xa9"},
      {"text/plain;boundary=\"\xe2\x82\xac\"", "text/plain", nullptr},
      {"text/html", "text/html", nullptr},
      {"text", nullptr, nullptr},
      {"/html", nullptr, nullptr},
      {"text/", nullptr, nullptr},
      {"te xt/html", nullptr, nullptr},
      {"text/ht(ml", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_media_type(c.text);
    if (c.essence == nullptr) {
      EXPECT_FALSE(parsed);
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->essence(), c.essence);
    const std::string* boundary = parsed->parameter("Boundary");
    if (c.boundary == nullptr) {
      EXPECT_EQ(boundary, nullptr);
    } else {
      ASSERT_NE(boundary, nullptr);
      EXPECT_EQ(*boundary, c.boundary);
    }
  }
}

TEST(HeaderName, TokenRuleAndLowerCase) {
  EXPECT_EQ(normalize_header_name("Content-Type"), "content-type");
  EXPECT_EQ(normalize_header_name("X-!#$%&'*+.^_`|~9"), "x-!#$%&'*+.^_`|~9");
  EXPECT_EQ(normalize_header_name(std::string(65535, 'A')), std::string(65535, 'a'));
  for (std::string_view bad : {"", "a b", "a:b", "a\"b", "caf\xc3\xa9", "a\r\nb", "(x)"}) {
    EXPECT_FALSE(normalize_header_name(bad)) << bad;
  }
  EXPECT_FALSE(normalize_header_name(std::string(65536, 'a')));
}

}  // namespace
}  // namespace quorva::mime
