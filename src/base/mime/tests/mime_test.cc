#include "base/mime/mime.h"

#include <gtest/gtest.h>

namespace quorva::mime {
namespace {
namespace mime_test {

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

TEST(MediaType, SerializesAndRoundTrips) {
  struct Case {
    const char* text;
    const char* serialized;
  };
  const Case cases[] = {
      {"Text/HTML", "text/html"},
      {" text/plain ; Charset=UTF-8 ; x", "text/plain;charset=UTF-8"},
      {"a/b; q=\"x y\"; e=\"\"", "a/b;q=\"x y\";e=\"\""},
      {"a/b;q=\"a\\\"b\\\\c\"", "a/b;q=\"a\\\"b\\\\c\""},
      {"a/b;q=\"tok\"", "a/b;q=tok"},
      {"a/b;q=x;q=y", "a/b;q=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_media_type(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(serialize(*parsed), c.serialized);
    auto again = parse_media_type(serialize(*parsed));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->parameters, parsed->parameters);
  }
}

TEST(MediaType, CheckedParseSaysWhy) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"texthtml", "media type has no '/'"},
      {"te xt/html", "invalid media type 'te xt'"},
      {"/html", "invalid media type ''"},
      {"text/h(t)ml;a=b", "invalid media subtype 'h(t)ml'"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_media_type_checked(c.text);
    auto* error = std::get_if<MediaTypeError>(&parsed);
    ASSERT_NE(error, nullptr) << c.text;
    EXPECT_EQ(error->message, c.message);
  }
  EXPECT_TRUE(std::holds_alternative<MediaType>(parse_media_type_checked("image/png")));
}

}  // namespace mime_test
}  // namespace
}  // namespace quorva::mime
