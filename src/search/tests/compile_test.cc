// Compiling a text search: rejections with their messages, the token and filter limits, prefix
// flags, and the read set it builds.
#include "search/query/compile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/error_chain.h"
#include "search/metrics.h"
#include "search/tests/test_util.h"

namespace quorva::search {
namespace {
namespace compile_test {

using namespace testing;  // NOLINT

const LumivarSearchIndexSchema& schema() {
  static const LumivarSearchIndexSchema s =
      LumivarSearchIndexSchema::make(spec("body", {"channel", "author"}));
  return s;
}

std::vector<std::string> texts(const CompiledQuery& q) {
  std::vector<std::string> out;
  for (const QueryTerm& t : q.text_query) out.push_back(text_query_term(t).text);
  return out;
}
std::vector<bool> prefixes(const CompiledQuery& q) {
  std::vector<bool> out;
  for (const QueryTerm& t : q.text_query) out.push_back(t.prefix);
  return out;
}

std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "w" + std::to_string(i) + " ";
  return s;
}

TEST(CompileTest, RejectionsCarryTheirTagsAndMessages) {
  const QuorvaValue one = QuorvaValue::int64(1);
  std::vector<InternalSearchFilterExpression> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(eq_expr("channel", &one));
  nine.push_back(search_expr("body", "hello"));
  struct Case {
    std::vector<InternalSearchFilterExpression> filters;
    std::string tag;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{search_expr("body", "x"), eq_expr("title", &one)},
       "IncorrectFilterFieldError",
       "Search query against app.search_body contains an equality filter on title but that field "
       "isn't indexed for filtering in `filterFields`."},
      {{search_expr("title.text", "x")},
       "IncorrectSearchField",
       "Search query against app.search_body contains a search filter against title.text, which "
       "doesn't match the indexed `searchField` body."},
      {{search_expr("body", "x"), search_expr("body", "y")},
       "DuplicateSearchFiltersError",
       "Search query against app.search_body contains multiple search filters against body. Only "
       "one is allowed."},
      // The second search names another field: that check comes first.
      {{search_expr("body", "x"), search_expr("channel", "y")},
       "IncorrectSearchField",
       "Search query against app.search_body contains a search filter against channel, which "
       "doesn't match the indexed `searchField` body."},
      {{eq_expr("channel", &one)},
       "MissingSearchFilterError",
       "Search query against app.search_body does not contain any search filters. You must "
       "include a search filter like `q.search(\"body\", searchText)`."},
      {{},
       "MissingSearchFilterError",
       "Search query against app.search_body does not contain any search filters. You must "
       "include a search filter like `q.search(\"body\", searchText)`."},
      {nine, "TooManyFilterConditionsInSearchQueryError",
       "Search query against app.search_body has too many filter conditions. Max: 8 Actual: 9"},
  };
  const uint64_t text_terms = SEARCH_SCHEMA_COMPILE_TEXT_TERMS_TOTAL->value().get();
  for (const Case& c : cases) {
    try {
      compile(schema(), internal_search(c.filters), true);
      ADD_FAILURE() << "compiled: " << c.tag;
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::is_bad_request(e)) << c.tag;
      EXPECT_EQ(errors::short_msg(e), c.tag);
      EXPECT_EQ(errors::msg(e), c.message);
    }
  }
  EXPECT_EQ(SEARCH_SCHEMA_COMPILE_TEXT_TERMS_TOTAL->value().get(), text_terms);

  nine.erase(nine.begin());  // eight conditions compile
  EXPECT_EQ(compile(schema(), internal_search(nine), false).filter_conditions.size(), 8u);
}

TEST(CompileTest, TokenLimitAndPrefixFlags) {
  auto& exceeded = SEARCH_EXCEEDED_TOKEN_LIMIT_TOTAL->value();
  const uint64_t before = exceeded.get();
  CompiledQuery q16 = compile(schema(), internal_search({search_expr("body", words(16))}), false);
  EXPECT_EQ(q16.text_query.size(), 16u);
  EXPECT_EQ(exceeded.get(), before);
  CompiledQuery q20 = compile(schema(), internal_search({search_expr("body", words(20))}), true);
  EXPECT_EQ(q20.text_query.size(), 16u);
  EXPECT_EQ(exceeded.get(), before + 1);
  EXPECT_TRUE(q20.text_query.back().prefix);  // the last kept token
  EXPECT_EQ(texts(q20).back(), "w15");

  struct Case {
    std::string text;
    bool prefix_last_term;
    std::vector<bool> flags;
  };
  for (const Case& c : std::vector<Case>{{"a b c", true, {false, false, true}},
                                         {"one", true, {true}},
                                         {"a b c", false, {false, false, false}},
                                         {"...!?", true, {}}}) {
    CompiledQuery q =
        compile(schema(), internal_search({search_expr("body", c.text)}), c.prefix_last_term);
    EXPECT_EQ(prefixes(q), c.flags) << c.text;
    ASSERT_EQ(q.reads.text_queries().size(), c.flags.size());
    for (size_t i = 0; i < c.flags.size(); ++i) {
      EXPECT_EQ(q.reads.text_queries().get()[i].term.prefix, c.flags[i]);
    }
  }
}

TEST(CompileTest, TermsAndReadsFollowTheText) {
  const QuorvaValue chan = str("news");
  CompiledQuery q =
      compile(schema(),
              internal_search({eq_expr("channel", &chan), search_expr("body", "Cat, dog... CAT"),
                               eq_expr("author", nullptr)}),
              false);
  EXPECT_EQ(texts(q), (std::vector<std::string>{"cat", "dog", "cat"}));
  for (const QueryTerm& t : q.text_query) EXPECT_EQ(t.term.field(), schema().search_field());
  ASSERT_EQ(q.reads.text_queries().size(), 3u);
  EXPECT_EQ(q.reads.text_queries().get()[2].field_path, path("body"));
  // Duplicates count twice in the read set's trie.
  EXPECT_EQ(q.reads.search_term_tries().at(path("body")).at(false).get("cat")->at({}), 2u);

  ASSERT_EQ(q.filter_conditions.size(), 2u);
  const auto chan_bytes = common::query::FilterValue::from_search_value(&chan);
  EXPECT_EQ(q.filter_conditions[0],
            lumivar::Term::from_field_bytes(schema().filter_fields().at(path("channel")),
                                            chan_bytes.bytes()));
  EXPECT_EQ(q.filter_conditions[1],
            lumivar::Term::from_field_bytes(schema().filter_fields().at(path("author")),
                                            std::vector<uint8_t>{0x01}));
  ASSERT_EQ(q.reads.filter_conditions().size(), 2u);
  EXPECT_EQ(q.reads.filter_conditions().get()[0].field_path, path("channel"));
  EXPECT_EQ(q.reads.filter_conditions().get()[0].filter_value, chan_bytes);
}

TEST(CompileTest, TextQueryTermNeedsAStringTerm) {
  QueryTerm bytes{lumivar::Term::from_field_bytes(lumivar::Field{3}, std::vector<uint8_t>{0x61}),
                  false};
  QueryTerm bad{lumivar::Term::from_field_text(lumivar::Field{3}, "\xff"), false};
  for (const QueryTerm& t : {bytes, bad}) {
    try {
      text_query_term(t);
      ADD_FAILURE();
    } catch (const errors::Error& e) {
      EXPECT_THAT(std::string(e.what()), ::testing::HasSubstr("Term was not a string"));
    }
  }
}

}  // namespace compile_test
}  // namespace
}  // namespace quorva::search
