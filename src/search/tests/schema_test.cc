// The text index schema: field layout, document terms, engine documents and size figures.
#include "search/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/error_chain.h"
#include "search/metrics.h"
#include "search/tests/test_util.h"

namespace quorva::search {
namespace {
namespace schema_test {

using namespace testing;  // NOLINT

struct Tok {
  std::string text;
  uint32_t position;
  friend bool operator==(const Tok&, const Tok&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Tok& t) {
    return os << t.text << "@" << t.position;
  }
};

std::vector<Tok> search_terms(const std::vector<DocumentTerm>& terms) {
  std::vector<Tok> out;
  for (const DocumentTerm& t : terms) {
    if (const auto* s = t.as_search()) {
      auto b = s->term.value_bytes();
      out.push_back({std::string(b.begin(), b.end()), s->position});
    }
  }
  return out;
}

std::vector<std::vector<uint8_t>> filter_values(const std::vector<DocumentTerm>& terms) {
  std::vector<std::vector<uint8_t>> out;
  for (const DocumentTerm& t : terms) {
    if (t.as_search() == nullptr) {
      auto b = t.term().value_bytes();
      out.emplace_back(b.begin(), b.end());
    }
  }
  return out;
}

TEST(SchemaTest, FieldsInOrder) {
  const auto s = LumivarSearchIndexSchema::make(spec("body", {"channel", "author"}));
  std::vector<std::string> names;
  for (const auto& f : s.schema().fields()) names.push_back(f.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"internal_id", "ts", "creation_time", "user/search/body",
                                      "user/filter/author", "user/filter/channel"}));
  EXPECT_EQ(s.search_field().id, 3u);
  EXPECT_EQ(s.filter_fields().at(path("author")).id, 4u);
  const auto& search = s.schema().get_field_entry(s.search_field()).field_type;
  EXPECT_EQ(search.text_options()->indexing->tokenizer, "quorva_en");
  EXPECT_TRUE(lumivar::has_positions(search.index_record_option()));
  EXPECT_TRUE(search.has_fieldnorms());
  EXPECT_FALSE(s.schema().get_field_entry(s.internal_id_field()).is_indexed());
  EXPECT_TRUE(s.schema().get_field_entry(s.filter_fields().at(path("channel"))).is_indexed());
  // The search field's terms begin with its id and the string type code.
  const auto t = lumivar::Term::from_field_text(s.search_field(), "x");
  EXPECT_EQ(std::vector<uint8_t>(t.serialized().begin(), t.serialized().begin() + 5),
            (std::vector<uint8_t>{0, 0, 0, 3, 's'}));
}

TEST(SchemaTest, DocumentTerms) {
  const auto s = LumivarSearchIndexSchema::make(spec("body", {"channel"}));
  const std::string long_word(40, 'x');
  struct Case {
    QuorvaValue body;
    std::vector<Tok> expected;
  };
  const std::vector<Case> cases = {
      {str("Hello, World  hello"), {{"hello", 0}, {"world", 1}, {"hello", 2}}},
      {str("a " + long_word + " b"), {{"a", 0}, {"b", 2}}},
      {str(std::string(31, 'k') + " " + std::string(32, 'm')), {{std::string(31, 'k'), 0}}},
      {QuorvaValue::int64(5), {}},
      {str(""), {}},
  };
  for (const Case& c : cases) {
    const auto terms = s.index_into_terms(doc(1, obj({{"body", c.body}})));
    EXPECT_EQ(search_terms(terms), c.expected);
    EXPECT_EQ(filter_values(terms).size(), 1u);  // one per filter field, always last
    EXPECT_EQ(terms.back().as_search(), nullptr);
  }
}

TEST(SchemaTest, FilterValuesAndSizes) {
  const auto s = LumivarSearchIndexSchema::make(spec("body", {"a", "b"}));
  const std::string long_text(40, 'z');
  const QuorvaValue long_value = str(long_text);
  const auto d = doc(2, obj({{"body", str("four")}, {"b", long_value}}));
  const auto filters = filter_values(s.index_into_terms(d));
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0], std::vector<uint8_t>{0x01});  // missing
  EXPECT_EQ(filters[1].size(), 32u);                  // the digest of a long sort key
  EXPECT_EQ(filters[1], common::query::search_value_to_bytes(&long_value));
  EXPECT_EQ(s.estimate_size(d), 4u + 1u + 32u);

  const auto engine = s.index_into_lumivar_document(d, sync_types::Timestamp::from_u64(77));
  EXPECT_EQ(std::get<uint64_t>(*engine.get_first(s.ts_field())), 77u);
  EXPECT_EQ(std::get<double>(*engine.get_first(s.creation_time_field())), 2002.0);
  const auto& id = d.id().developer_id.internal_id().bytes();
  EXPECT_EQ(std::get<lumivar::Bytes>(*engine.get_first(s.internal_id_field())).bytes,
            std::vector<uint8_t>(id.begin(), id.end()));
  auto [search_len, filter_lens] = s.document_lengths(engine);
  EXPECT_EQ(search_len, 4u);
  EXPECT_EQ(filter_lens, (std::map<value::FieldPath, uint64_t>{{path("a"), 1}, {path("b"), 32}}));

  const auto no_text = s.index_into_lumivar_document(doc(3, obj({{"body", QuorvaValue::int64(1)}})),
                                                     sync_types::Timestamp::from_u64(1));
  EXPECT_EQ(no_text.get_first(s.search_field()), nullptr);
  EXPECT_EQ(s.document_lengths(no_text).first, 0u);

  const uint64_t before = DATABASE_SEARCH_DOCUMENT_INDEXED_FILTER_BYTES->value().count();
  log_text_document_indexed(s, engine);
  EXPECT_EQ(DATABASE_SEARCH_DOCUMENT_INDEXED_FILTER_BYTES->value().count(), before + 2);
}

TEST(SchemaTest, NewForIndexRefusesOtherKinds) {
  const auto name = indexing::testing::printable("app", "by_name");
  EXPECT_EQ(
      LumivarSearchIndexSchema::new_for_index(indexing::testing::text_config(true, "body"), name)
          .search_field_path(),
      path("body"));
  try {
    LumivarSearchIndexSchema::new_for_index(indexing::testing::db_config({"name"}), name);
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(errors::short_msg(e), "IndexNotASearchIndexError");
    EXPECT_EQ(errors::msg(e), "Index app.by_name is not a search index");
  }
}

}  // namespace schema_test
}  // namespace
}  // namespace quorva::search
