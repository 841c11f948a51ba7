#include "base/text/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quorva::text {
namespace {
namespace ascii_test {

// Only A-Z and a-z meet: bytes 32 apart that are not letters ('@' and '`', '[' and '{', and the
// UTF-8 lead bytes of 'Ã' and 'ã') stay apart, and so do texts of other lengths.
TEST(EqIgnoreAsciiCase, FoldsLettersOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"BEARER ", "bearer ", true},
      {"", "", true},
      {"gzip", "gzi", false},
      {"gzip", "gzipx", false},
      {"@", "`", false},
      {"[x]", "{x}", false},
      {"\xC3\x83", "\xE3\x83", false},
      {"utf-8", "utf_8", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eq_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(eq_ignore_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace ascii_test
}  // namespace
}  // namespace quorva::text
