#include "base/sourcemap/sourcemap.h"

#include <gtest/gtest.h>

#include "base/error/error.h"

namespace quorva::sourcemap {
namespace {
namespace sourcemap_test {

TEST(SourceMapVlq, DecodesValues) {
  struct Case {
    const char* text;
    int64_t value;
  };
  const Case cases[] = {{"A", 0}, {"C", 1}, {"D", -1}, {"gB", 16}, {"hB", -16},
                        {"2H", 123}, {"+/////D", 2147483647}, {"+/////H", 4294967295}, {"//////H", -4294967295}};
  for (const auto& c : cases) {
    std::string_view text = c.text;
    EXPECT_EQ(decode_vlq(text), c.value) << c.text;
    EXPECT_TRUE(text.empty()) << c.text;
  }
  // Decoding stops after the first value.
  std::string_view two = "gBC";
  EXPECT_EQ(decode_vlq(two), 16);
  EXPECT_EQ(two, "C");
}

TEST(SourceMapVlq, RefusesBadValues) {
  for (const char* bad : {"", "!", "g", "gggggggB", "gggggggA"}) {
    std::string_view text = bad;
    EXPECT_THROW(decode_vlq(text), errors::Error) << bad;
  }
}

TEST(SourceMapMappings, FieldsAreRelativeAndColumnsResetPerLine) {
  // Line 0: col 0 -> src 0 (0,0); col 4 -> src 0 (0,2) name 0.
  // Line 2: col 2 -> src 0 (1,0) name 0; col 3 with no source.
  auto tokens = decode_mappings("AAAA,IAAEA;;EACFA,C", 2, 1);
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[0], (Token{0, 0, 0u, 0, 0, std::nullopt, false}));
  EXPECT_EQ(tokens[1], (Token{0, 4, 0u, 0, 2, 0u, false}));
  EXPECT_EQ(tokens[2], (Token{2, 2, 0u, 1, 0, 0u, false}));
  EXPECT_EQ(tokens[3], (Token{2, 3, std::nullopt, 0, 0, std::nullopt, false}));
}

TEST(SourceMapMappings, RefusesMalformedSegments) {
  const char* bad[] = {
      "AA",       // two fields
      "AAA",      // three fields
      "AAAAAA",   // six fields
      "ACAA",     // source index 1 of 1 source
      "AAAAC",    // name index 1 of 1 name
      "D",        // negative column
      "AADA",     // negative source line
  };
  for (const char* m : bad) EXPECT_THROW(decode_mappings(m, 1, 1), errors::Error) << m;
}

TEST(SourceMap, ParsesAndLooksUp) {
  auto map = SourceMap::parse(R"({
    "version": 3, "file": "out.js", "sourceRoot": "src", "sources": ["a.ts", null],
    "names": ["run"], "mappings": "AAAA,IAAEA,IACE;;EAAA,ACAA,CDAA", "x_extra": {"kept": false}
  })");
  EXPECT_EQ(map.file(), "out.js");
  ASSERT_EQ(map.tokens().size(), 6u);

  struct Case {
    uint32_t line, column;
    int token;  // index into tokens(), -1 for none
  };
  const Case cases[] = {
      {0, 0, 0}, {0, 3, 0}, {0, 4, 1}, {0, 7, 1}, {0, 8, 2}, {0, 500, 2},
      {1, 0, 2},  // an empty line falls back to the last mapping before it
      {2, 1, 2},  // before the first mapping of line 2
      {2, 2, 3},  // two mappings at (2,2): the first in the map's order
      {2, 3, 5}, {9, 9, 5},
  };
  for (const auto& c : cases) {
    const Token* t = map.lookup(c.line, c.column);
    ASSERT_NE(t, nullptr) << c.line << ":" << c.column;
    EXPECT_EQ(t - map.tokens().data(), c.token) << c.line << ":" << c.column;
  }
  EXPECT_EQ(map.source_name(map.tokens()[0]), "src/a.ts");
  EXPECT_EQ(map.name(map.tokens()[1]), "run");
  // The second source is null: the mapping names no file.
  EXPECT_EQ(map.source_name(map.tokens()[4]), std::nullopt);

  auto later = SourceMap::parse(R"({"version":3,"sources":["a.js"],"names":[],"mappings":";;KAAA"})");
  EXPECT_EQ(later.lookup(2, 4), nullptr);
  EXPECT_EQ(later.lookup(1, 100), nullptr);
  EXPECT_NE(later.lookup(2, 5), nullptr);
}

TEST(SourceMap, SourceRootJoin) {
  auto with_root = [](const char* root) {
    SourceMap map(std::nullopt, root ? std::optional<std::string>(root) : std::nullopt,
                  {std::string("a.ts")}, {}, {Token{0, 0, 0u, 0, 0, std::nullopt, false}});
    return *map.source_name(map.tokens()[0]);
  };
  EXPECT_EQ(with_root(nullptr), "a.ts");
  EXPECT_EQ(with_root(""), "a.ts");
  EXPECT_EQ(with_root("src/"), "src/a.ts");
  EXPECT_EQ(with_root("https://x/y"), "https://x/y/a.ts");
}

TEST(SourceMap, RefusesInvalidMaps) {
  const char* bad[] = {
      "",
      "[]",
      R"({"version":2,"sources":[],"mappings":""})",
      R"({"sources":[],"mappings":""})",
      R"({"version":3,"mappings":""})",
      R"({"version":3,"sources":[1],"mappings":""})",
      R"({"version":3,"sources":[],"mappings":5})",
      R"({"version":3,"sources":[],"names":[null],"mappings":""})",
      R"({"version":3,"sources":["a"],"mappings":"AA!A"})",
      R"({"version":3,"sections":[]})",
      R"({"version":3,"version":3,"sources":[],"mappings":""})",
  };
  for (const char* text : bad) EXPECT_THROW(SourceMap::parse(text), errors::Error) << text;
}

TEST(SourceMap, AuthoredTextsAndTheirLines) {
  auto map = SourceMap::parse(
      R"({"version":3,"sources":["a.ts","b.ts"],"sourcesContent":["one\r\ntwo\n",7],"names":[],"mappings":"AAAA,CCAA"})");
  ASSERT_EQ(map.tokens().size(), 2u);
  ASSERT_TRUE(map.source_view(map.tokens()[0]));
  EXPECT_EQ(line_of(*map.source_view(map.tokens()[0]), 0), "one");
  EXPECT_EQ(line_of(*map.source_view(map.tokens()[0]), 1), "two");
  EXPECT_EQ(line_of(*map.source_view(map.tokens()[0]), 2), "");
  EXPECT_EQ(line_of(*map.source_view(map.tokens()[0]), 3), std::nullopt);
  // An entry that is no text counts as absent.
  EXPECT_EQ(map.source_view(map.tokens()[1]), std::nullopt);
  EXPECT_THROW(SourceMap::parse(R"({"version":3,"sources":[],"sourcesContent":{},"mappings":""})"),
               errors::Error);
}

}  // namespace sourcemap_test
}  // namespace
}  // namespace quorva::sourcemap
