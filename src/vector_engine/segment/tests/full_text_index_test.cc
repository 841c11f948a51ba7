// Tokenizers, the stored document form, the inverted index in both forms and the full-text field
// index over a real database.
#include "vector_engine/segment/index/field_index/full_text_index/full_text_index.h"

#include <gtest/gtest.h>

#include "vector_engine/segment/index/field_index/full_text_index/stored_document.h"
#include "vector_engine/segment/index/field_index/full_text_index/tokenizers.h"
#include "vector_engine/segment/tests/test_util.h"

namespace quorva::segment {
namespace {
namespace full_text_index_test {

using testing::error_of;
using testing::TempDir;

std::vector<std::string> doc_tokens(std::string_view text, const TextIndexParams& p) {
  std::vector<std::string> out;
  tokenize_doc(text, p, [&](std::string t) { out.push_back(std::move(t)); });
  return out;
}
std::vector<std::string> query_tokens(std::string_view text, const TextIndexParams& p) {
  std::vector<std::string> out;
  tokenize_query(text, p, [&](std::string t) { out.push_back(std::move(t)); });
  return out;
}

TextIndexParams params(TokenizerType t, std::optional<uint64_t> min = {},
                       std::optional<uint64_t> max = {}, std::optional<bool> lower = {}) {
  return TextIndexParams{t, min, max, lower};
}

using Tokens = std::vector<std::string>;

TEST(Tokenizers, Kinds) {
  using T = TokenizerType;
  struct Case {
    TextIndexParams p;
    std::string text;
    Tokens doc;
    std::optional<Tokens> query;
  };
  const std::vector<Case> cases = {
      {params(T::kPrefix), "abc", {"a", "ab", "abc"}, Tokens{"abc"}},
      {params(T::kPrefix, 2, 4), "Searching a", {"se", "sea", "sear"}, Tokens{"sear"}},
      {params(T::kPrefix, 3, 2), "abcd", {}, Tokens{}},  // "ab" is below the minimum
      {params(T::kWord),
       "Hello, world-wide!",
       {"hello", "world", "wide"},
       Tokens{"hello", "world", "wide"}},
      {params(T::kWord),
       "snake_case x\u00b2 \u0663",
       {"snake", "case", "x\u00b2", "\u0663"},
       std::nullopt},
      {params(T::kWhitespace), "hello,\u3000world-wide!", {"hello,", "world-wide!"}, std::nullopt},
      // Byte length below the minimum drops: two two-byte characters (4 bytes) stay, "ab" goes.
      {params(T::kWord, 3), "\u00e9\u00e9 ab abc", {"\u00e9\u00e9", "abc"}, std::nullopt},
      // Characters above the maximum drop: four two-byte characters go, three stay.
      {params(T::kWord, {}, 3),
       "\u00e9\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9",
       {"\u00e9\u00e9\u00e9"},
       std::nullopt},
      {params(T::kWord, {}, {}, false), "Hello hello", {"Hello", "hello"}, std::nullopt},
      // Word boundaries from ICU, each word NFKC case-folded.
      {params(T::kMultilingual),
       "Stra\u00dfe, \uff21\uff22\uff23 don't",
       {"strasse", "abc", "don't"},
       std::nullopt},
      {params(T::kMultilingual), "\u4e2d\u6587 text", {"\u4e2d\u6587", "text"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doc_tokens(c.text, c.p), c.doc) << c.text;
    if (c.query) {
      EXPECT_EQ(query_tokens(c.text, c.p), *c.query) << c.text;
    }
  }
}

std::vector<uint8_t> bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> out;
  for (int x : b) out.push_back(static_cast<uint8_t>(x));
  return out;
}

TEST(StoredDocument, WrittenShortestAndReadInEveryAcceptedForm) {
  EXPECT_EQ(serialize_document_tokens({"b", "a"}),
            bytes({0xA1, 0x66, 't', 'o', 'k', 'e', 'n', 's', 0x82, 0x61, 'a', 0x61, 'b'}));
  const std::set<std::string> ab = {"a", "b"};
  struct Case {
    std::vector<uint8_t> in;
    std::optional<std::set<std::string>> out;  // none: refused
    std::string error;
  };
  const std::vector<Case> cases = {
      // Indefinite map, array and string chunks.
      {bytes({0xBF, 0x66, 't', 'o', 'k', 'e', 'n', 's', 0x9F, 0x61, 'b', 0x7F, 0x61, 'a', 0xFF,
              0xFF, 0xFF}),
       ab, ""},
      // "tokens" as a byte string; other keys skipped, whatever they hold.
      {bytes({0xA2, 0x63, 'x', 'y', 'z', 0x82, 0xF9, 0x38, 0x00, 0xA0,
              0x46, 't',  'o', 'k', 'e', 'n',  's',  0x81, 0x61, 'a'}),
       std::set<std::string>{"a"}, ""},
      // An array of one element: the token array.
      {bytes({0x81, 0x82, 0x61, 'a', 0x61, 'b'}), ab, ""},
      {bytes({0x9F, 0x80, 0xFF}), std::set<std::string>{}, ""},
      {bytes({0x80}), std::nullopt,
       "invalid length 0, expected struct StoredDocument with 1 element at offset 1"},
      {bytes({0x82, 0x80, 0x80}), std::nullopt,
       "invalid length 2, expected struct StoredDocument with 1 element at offset 1"},
      {bytes({0xA0}), std::nullopt, "missing field `tokens` at offset 1"},
      {bytes({0xA2, 0x66, 't', 'o', 'k', 'e', 'n', 's', 0x80, 0x66, 't', 'o', 'k', 'e', 'n', 's',
              0x80}),
       std::nullopt, "duplicate field `tokens` at offset 16"},
      {bytes({0xA1, 0x66, 't', 'o', 'k', 'e', 'n', 's', 0x80, 0x00}), std::nullopt,
       "trailing data at offset 9"},
      {bytes({0xA1, 0x66, 't', 'o', 'k', 'e', 'n', 's', 0x82, 0x61, 'a'}), std::nullopt,
       "unexpected end of input at offset 11"},
      {bytes({0xA1, 0x66, 't', 'o', 'k', 'e', 'n', 's', 0x81, 0x61, 0xFF}), std::nullopt,
       "invalid UTF-8 in a token at offset 11"},
      {bytes({0xA1, 0x01, 0x80}), std::nullopt, "invalid type: expected a field name at offset 2"},
      {bytes({0x05}), std::nullopt, "invalid type: expected struct StoredDocument at offset 1"},
      // A definite length of 2^64 - 1 is a length, not an indefinite one: the break after it
      // is no token.
      {bytes({0xA1, 0x66, 't', 'o', 'k', 'e', 'n', 's', 0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0xFF, 0xFF, 0xFF}),
       std::nullopt, "invalid type: expected a string token at offset 18"},
      {bytes({}), std::nullopt, "unexpected end of input at offset 0"},
  };
  for (const auto& c : cases) {
    if (c.out) {
      EXPECT_EQ(deserialize_document(c.in), *c.out);
    } else {
      try {
        deserialize_document(c.in);
        ADD_FAILURE() << c.error;
      } catch (const StoredDocumentError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

TEST(InvertedIndex, IdsQueriesAndEstimates) {
  InvertedIndex index(true);
  const auto d1 = index.document_from_tokens({"x", "y"});
  const auto d2 = index.document_from_tokens({"y", "x"});
  EXPECT_EQ(d1, d2);
  EXPECT_EQ(index.document_from_tokens({"z"}), TokenDocument{2});

  // Posting lengths 10 and 20 among 100 points.
  InvertedIndex big(true);
  for (PointOffsetType p = 0; p < 100; ++p) {
    std::set<std::string> t = {"all"};
    if (p < 10) t.insert("ten");
    if (p < 20) t.insert("twenty");
    big.index_document(p, big.document_from_tokens(t));
  }
  const ParsedTextQuery q = {big.get_token("ten"), big.get_token("twenty")};
  FieldCondition c;
  const auto e = big.estimate_cardinality(q, c);
  EXPECT_EQ(std::tuple(e.min, e.expected, e.max), std::tuple(0u, 2u, 10u));
  EXPECT_EQ(e.primary_conditions.size(), 1u);
  EXPECT_EQ(big.filter(q).collect().size(), 10u);
  const ParsedTextQuery unknown = {big.get_token("ten"), std::nullopt};
  EXPECT_TRUE(big.filter(unknown).collect().empty());
  EXPECT_FALSE(big.check_match(unknown, 1));
  const auto u = big.estimate_cardinality(unknown, c);
  EXPECT_EQ(std::tuple(u.min, u.expected, u.max), std::tuple(0u, 0u, 0u));
  EXPECT_EQ(u.primary_conditions.size(), 1u);
  // No tokens: every document, through the filter, the estimate and check_match alike.
  EXPECT_EQ(big.filter({}).collect().size(), 100u);
  EXPECT_EQ(big.estimate_cardinality({}, c).min, 100u);
  EXPECT_TRUE(big.check_match({}, 50));
  EXPECT_FALSE(big.check_match({}, 500));
  const auto blocks = big.payload_blocks(20, JsonPathV2("t"));
  EXPECT_EQ(blocks.size(), 2u);  // "all" (100) and "twenty" (20): at least the threshold
}

TEST(InvertedIndex, ImmutableFormSkipsRemovedPoints) {
  InvertedIndex index(false);
  std::vector<std::pair<PointOffsetType, std::set<std::string>>> docs;
  for (PointOffsetType p = 0; p < 300; ++p) docs.push_back({p * 2, {"even", p % 3 ? "x" : "y"}});
  docs.push_back({1000, {}});
  index.build(docs);
  EXPECT_EQ(index.points_count(), 301u);
  const ParsedTextQuery even = {index.get_token("even")};
  EXPECT_EQ(index.filter(even).collect().size(), 300u);
  EXPECT_TRUE(index.check_match(even, 4));
  EXPECT_TRUE(index.remove_document(4));
  EXPECT_FALSE(index.remove_document(4));
  EXPECT_EQ(index.filter(even).collect().size(), 299u);
  EXPECT_FALSE(index.check_match(even, 4));
  EXPECT_EQ(index.filter({}).collect().size(),
            300u);  // the empty document counts, the removed one not
  EXPECT_EQ(index.estimate_cardinality(even, FieldCondition{}).max, 300u);  // still counted
  EXPECT_EQ(index.payload_blocks(300, JsonPathV2("t")).front().cardinality, 300u);
  EXPECT_EQ(index.values_count(1000), 0u);
  EXPECT_FALSE(index.values_is_empty(1000));  // a document of no tokens
  EXPECT_TRUE(index.values_is_empty(1001));
  EXPECT_EQ(error_of([&] { index.index_document(5, {}); }).description(),
            "Can't add values to immutable text index");
}

std::vector<const json::Value*> ptrs(const std::vector<json::Value>& values) {
  std::vector<const json::Value*> out;
  for (const auto& v : values) out.push_back(&v);
  return out;
}

FieldCondition text_is(std::string t) {
  FieldCondition c;
  c.key = JsonPathV2("t");
  c.match = Match::text_match(std::move(t));
  return c;
}

TEST(FullTextIndex, RecordsReloadAndChecks) {
  TempDir dir;
  auto db = open_db_with_existing_cf(dir.path());
  FullTextIndex index(db, TextIndexParams{}, "t", true);
  EXPECT_FALSE(index.load());
  index.column().create_column_family_if_not_exists();
  const std::vector<json::Value> apples = {json::parse(R"(["red apple", 5, "green apple"])")};
  index.add_point(1, ptrs(apples));
  const std::vector<json::Value> marks = {json::parse(R"("?!")")};
  index.add_point(2, ptrs(marks));
  const std::vector<json::Value> number = {json::parse("7")};
  index.add_point(3, ptrs(number));
  EXPECT_EQ(index.count_indexed_points(), 2u);
  EXPECT_EQ(index.values_count(2), 0u);
  EXPECT_TRUE(index.values_is_empty(2));
  std::vector<std::pair<std::string, std::string>> records;
  DatabaseColumnIterator it(db, "t_fts");
  while (auto kv = it.next()) records.push_back(*kv);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].first, std::string("\1\0\0\0", 4));
  const auto stored = serialize_document_tokens({"apple", "green", "red"});
  EXPECT_EQ(records[0].second, std::string(stored.begin(), stored.end()));

  EXPECT_EQ(index.filter(text_is("Apple RED")).collect(), std::vector<PointOffsetType>{1});
  EXPECT_TRUE(index.filter(text_is("apple pear")).collect().empty());
  EXPECT_EQ(error_of([&] { index.filter(FieldCondition{}); }).description(), "failed to filter");

  // Checks of one value: the vocabulary decides.
  struct Case {
    std::string query, value;
    std::optional<bool> answer;
  };
  const std::vector<Case> cases = {
      {"apple", R"("an apple")", true},
      {"pear", R"("a pear")", false},  // pear is in no indexed document
      {"apple", R"(["x", "green apple"])", true},
      {"apple", "[1, true]", false},
      {"apple", "5", false},
      {"apple", R"({"a": "apple"})", false},
      {"?!", R"("anything")", true},  // a query without tokens
      {"?!", R"("")", true},
      {"apple", R"("")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index.check_condition(text_is(c.query), json::parse(c.value)), c.answer) << c.query;
  }
  FieldCondition keyword;
  keyword.match = Match::keyword("apple");
  EXPECT_FALSE(index.check_condition(keyword, json::parse(R"("apple")")).has_value());
  const auto checker = *index.match_checker(Match::text_match("green"));
  EXPECT_TRUE(checker(1));
  EXPECT_FALSE(checker(2));

  FullTextIndex reloaded(db, TextIndexParams{}, "t", false);
  EXPECT_TRUE(reloaded.load());
  EXPECT_EQ(reloaded.count_indexed_points(), 2u);
  EXPECT_FALSE(reloaded.values_is_empty(2));
  EXPECT_EQ(reloaded.filter(text_is("apple")).collect(), std::vector<PointOffsetType>{1});
  EXPECT_EQ(error_of([&] { reloaded.add_point(1, ptrs(apples)); }).description(),
            "Can't add values to immutable text index");
  EXPECT_EQ(reloaded.count_indexed_points(), 1u);  // the old document went first
  EXPECT_TRUE(reloaded.filter(text_is("apple")).collect().empty());

  // Removing a point without a document touches nothing.
  index.remove_point(3);
  index.remove_point(1);
  EXPECT_EQ(index.count_indexed_points(), 1u);
}

TEST(FullTextIndex, CorruptRecordsFailTheLoad) {
  for (const auto& [key, value, error] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {std::string("\1\0", 2), "\xa0",
            "Corrupt record in column t_fts: a key shorter than 4 bytes"},
           {std::string("\2\0\0\0", 4), "\xa1\x66tokens",
            "Failed to deserialize document: unexpected end of input at offset 8 (column t_fts, "
            "point 2)"}}) {
    TempDir dir;
    auto db = open_db_with_existing_cf(dir.path());
    FullTextIndex writer(db, TextIndexParams{}, "t", true);
    writer.column().create_column_family_if_not_exists();
    const std::vector<json::Value> v = {json::parse(R"("kept")")};
    writer.add_point(0, ptrs(v));
    writer.column().put(key, value);
    FullTextIndex index(db, TextIndexParams{}, "t", true);
    EXPECT_EQ(error_of([&] { index.load(); }).description(), error);
    EXPECT_EQ(index.count_indexed_points(), 0u);
  }
}

}  // namespace full_text_index_test
}  // namespace
}  // namespace quorva::segment
