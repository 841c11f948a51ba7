#include "base/url/origin.h"

#include <gtest/gtest.h>

namespace quorva::url {
namespace {
namespace origin_test {

TEST(UnicodeOrigin, ByScheme) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/a?b#c", "http://127.0.0.1:8080"},
      {"https://user:pw@Example.COM:443/x", "https://example.com"},
      {"http://xn--caf-dma.example/", "http://caf\xc3\xa9.example"},
      {"http://caf\xc3\xa9.example:81/", "http://caf\xc3\xa9.example:81"},
      {"ws://[::1]:9/", "ws://[::1]:9"},
      {"ftp://host/file", "ftp://host"},
      {"blob:https://a.example/uuid", "https://a.example"},
      {"blob:ftp://a.example/uuid", "null"},
      {"file:///tmp/x", "null"},
      {"data:text/plain,hi", "null"},
      {"quorva:/a", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = Url::parse(c.url);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(unicode_origin(*parsed), c.origin);
  }
}

}  // namespace origin_test
}  // namespace
}  // namespace quorva::url
