#include "base/url/url.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace quorva::url {
namespace {
namespace url_test {

struct Case {
  const char* input;
  const char* href;  // null: does not parse
  const char* path;
  const char* host;
};

// Expected results as a browser's URL parser gives them.
const Case kCases[] = {
    {"quorva:/user/foo.js", "quorva:/user/foo.js", "/user/foo.js", ""},
    {"  quorva:/user/a b.js \n", "quorva:/user/a%20b.js", "/user/a%20b.js", ""},
    {"QUORVA:/user/../x.js", "quorva:/x.js", "/x.js", ""},
    {"quorva:/user/%2e%2E/x", "quorva:/x", "/x", ""},
    {"quorva:/user/\xC3\xBC.js", "quorva:/user/%C3%BC.js", "/user/%C3%BC.js", ""},
    {"quorva:/us\ter/f\n.js", "quorva:/user/f.js", "/user/f.js", ""},
    {"quorva:/.//x", "quorva:/.//x", "//x", ""},
    {"quorva://", "quorva://", "", ""},
    {"foo:/a^b|c{d}", "foo:/a^b|c%7Bd%7D", "/a^b|c%7Bd%7D", ""},
    {"foo://h/p", "foo://h/p", "/p", "h"},
    {"foo:///p", "foo:///p", "/p", ""},
    {"node:internal/x", "node:internal/x", "internal/x", ""},
    {"a:b c", "a:b c", "b c", ""},
    {"C:\\foo\\bar.js", "c:\\foo\\bar.js", "\\foo\\bar.js", ""},
    {"file:///tmp/a/../b.js", "file:///tmp/b.js", "/tmp/b.js", ""},
    {"file:/x", "file:///x", "/x", ""},
    {"file://localhost/x", "file:///x", "/x", ""},
    {"file://HOST/x", "file://host/x", "/x", "host"},
    {"http://EX.com:80/a/./b/../c?q=1 2#f g", "http://ex.com/a/c?q=1%202#f%20g", "/a/c", "ex.com"},
    {"http:ex.com", "http://ex.com/", "/", "ex.com"},
    {"http://ex.com/a\\b", "http://ex.com/a/b", "/a/b", "ex.com"},
    {"http://0x7f.1/", "http://127.0.0.1/", "/", "127.0.0.1"},
    {"http://%41.com/", "http://a.com/", "/", "a.com"},
    {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/", "/", "[::ffff:102:304]"},
    {"http://u:p@h/", "http://u:p@h/", "/", "h"},
    {"wss://x:443", "wss://x/", "/", "x"},
    {"https://x:8443/", "https://x:8443/", "/", "x"},
    // Not absolute URLs.
    {"foo.js", nullptr, nullptr, nullptr},
    {"/user/foo.js", nullptr, nullptr, nullptr},
    {"", nullptr, nullptr, nullptr},
    {"1a:b", nullptr, nullptr, nullptr},
    {"http://1.2.3.4.5/", nullptr, nullptr, nullptr},
    {"http://a:99999/", nullptr, nullptr, nullptr},
    {"http://a b/", nullptr, nullptr, nullptr},
    {"http:///", nullptr, nullptr, nullptr},
    {"http://[::1/", nullptr, nullptr, nullptr},
};

TEST(Url, ParsesLikeTheStandard) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->host(), c.host);
  }
}

TEST(Url, Components) {
  auto url = Url::parse("HTTPS://me:pw@Example.com:8080/a/b?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->username(), "me");
  EXPECT_EQ(url->password(), "pw");
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->port(), 8080);
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "top");

  auto module = Url::parse("quorva:/user/foo.js");
  ASSERT_TRUE(module);
  EXPECT_FALSE(module->has_host());
  EXPECT_FALSE(module->is_special());
  EXPECT_FALSE(module->query().has_value());
  EXPECT_TRUE(Url::parse("node:internal/x")->has_opaque_path());
  EXPECT_EQ(Url::parse("a:/p?")->query(), "");
}

TEST(Url, EqualityIsBySerialization) {
  auto a = Url::parse("quorva:/user/./foo.js");
  auto b = Url::parse("QUORVA:/user/foo.js");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  std::unordered_set<Url> set{*a};
  EXPECT_TRUE(set.count(*b));
  EXPECT_FALSE(*a == *Url::parse("quorva:/user/Foo.js"));
}

TEST(FormDecode, PlusPercentAndBrokenEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a+b", "a b"}, {"%41%62", "Ab"}, {"%4a%4A", "JJ"},
      {"%", "%"},     {"%4", "%4"},     {"%zz1", "%zz1"},
      {"%2B+", "+ "}, {"", ""},         {"x%00y", std::string_view("x\0y", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_decode(in), out) << in;
}

TEST(FormEncode, KeepsUnreservedAndRoundTrips) {
  EXPECT_EQ(form_encode("aZ09*-._ +/&=\xc3\xa9"), "aZ09*-._+%2B%2F%26%3D%C3%A9");
  EXPECT_EQ(form_encode("a b", false), "a%20b");
  const std::string all = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
    return s;
  }();
  EXPECT_EQ(form_decode(form_encode(all)), all);
  EXPECT_EQ(form_decode(form_encode(all, false)), all);
}

TEST(Url, JoinsRelativeReferences) {
  const std::pair<const char*, const char*> cases[] = {
      {"./b.js", "quorva:/a/b.js"},          {"../../up.js", "quorva:/up.js"},
      {"/root.js", "quorva:/root.js"},       {"./c.js?x#y", "quorva:/a/c.js?x#y"},
      {"//host/p.js", "quorva://host/p.js"}, {"./%2e%2e/d.js", "quorva:/d.js"},
  };
  const auto base = Url::parse("quorva:/a/a.js");
  ASSERT_TRUE(base);
  for (const auto& [relative, expected] : cases) {
    auto joined = Url::join(*base, relative);
    ASSERT_TRUE(joined) << relative;
    EXPECT_EQ(joined->href(), expected) << relative;
  }
  const auto http = Url::parse("https://example.invalid/x/y?q");
  ASSERT_TRUE(http);
  EXPECT_EQ(Url::join(*http, "./z")->href(), "https://example.invalid/x/z");
  EXPECT_EQ(Url::join(*http, "/z")->href(), "https://example.invalid/z");
  // An opaque path is no base.
  EXPECT_FALSE(Url::join(*Url::parse("quorva:a.js"), "./b.js"));
}

}  // namespace url_test
}  // namespace
}  // namespace quorva::url

namespace quorva::url {
namespace {
namespace url_test {

TEST(FormPairs, ParseAndSerialize) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form("a=1&&b=x+y%20z&c"), (Pairs{{"a", "1"}, {"b", "x y z"}, {"c", ""}}));
  EXPECT_EQ(parse_form("a=b=c&a=2&=v"), (Pairs{{"a", "b=c"}, {"a", "2"}, {"", "v"}}));
  // Ill-formed UTF-8 after percent-decoding: one U+FFFD per maximal ill-formed part.
  EXPECT_EQ(parse_form("x=%E2%82A%FF"), (Pairs{{"x",
                                                "\xef\xbf\xbd"
                                                "A\xef\xbf\xbd"}}));
  EXPECT_EQ(serialize_form({{"a b", "\xc3\xa9&"}, {"k", ""}}), "a+b=%C3%A9%26&k=");
  EXPECT_EQ(serialize_form({}), "");
}

TEST(Url, ResolvesAgainstABaseAndIdnHosts) {
  auto base = Url::parse("https://example.com:443/a/b?q#f");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->href(), "https://example.com/a/b?q#f");
  EXPECT_FALSE(base->port());
  EXPECT_EQ(Url::parse("../c?x", &*base)->href(), "https://example.com/c?x");
  EXPECT_EQ(Url::parse("#g", &*base)->href(), "https://example.com/a/b?q#g");
  EXPECT_FALSE(Url::parse("../c?x"));
  EXPECT_EQ(Url::parse("http://B\xc3\xbc\x63her.example/")->host(), "xn--bcher-kva.example");
  EXPECT_FALSE(Url::parse("http://xn--a.example/"));  // not valid Punycode
}

TEST(Url, SettersKeepTheUrlWhenRefused) {
  auto url = Url::parse("https://example.com/p?q#h");
  ASSERT_TRUE(url);
  url->set_protocol("quorva");  // special to non-special
  url->set_hostname("");        // a special URL keeps its host
  url->set_port("8080x");
  EXPECT_EQ(url->href(), "https://example.com:8080/p?q#h");
  url->set_port("");
  url->set_search("");
  url->set_hash("");
  EXPECT_EQ(url->href(), "https://example.com/p");
  EXPECT_FALSE(url->set_href("not a url"));
  EXPECT_EQ(url->href(), "https://example.com/p");
}

}  // namespace url_test
}  // namespace
}  // namespace quorva::url
