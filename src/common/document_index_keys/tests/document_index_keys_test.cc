#include "common/document_index_keys/document_index_keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/document/resolved_document.h"

namespace quorva::common::document_index_keys {
namespace {
namespace document_index_keys_test {

using value::FieldPath;

std::set<std::string> prefixes_of(std::vector<std::string> tokens) {
  std::unordered_set<std::string> set(tokens.begin(), tokens.end());
  SearchValueTokens t = SearchValueTokens::from_set(set);
  std::set<std::string> out;
  for (std::string_view p : t.calculate_prefixes()) out.emplace(p);
  return out;
}

TEST(SearchValueTokens, Prefixes) {
  EXPECT_EQ(prefixes_of({"cat", "ca"}), (std::set<std::string>{"cat", "ca", "c"}));
  EXPECT_EQ(prefixes_of({"ca", "cat"}), (std::set<std::string>{"cat", "ca", "c"}));
  EXPECT_EQ(prefixes_of({"a"}), (std::set<std::string>{"a"}));
  EXPECT_EQ(prefixes_of({}), (std::set<std::string>{}));
  EXPECT_EQ(prefixes_of({"dog", "cat"}),
            (std::set<std::string>{"d", "do", "dog", "c", "ca", "cat"}));
  // "aéé": é is two bytes; the prefixes are "a" (1 byte) and "aé" (3 bytes), never a cut inside é.
  EXPECT_EQ(prefixes_of({"a\xC3\xA9\xC3\xA9"}),
            (std::set<std::string>{"a", "a\xC3\xA9", "a\xC3\xA9\xC3\xA9"}));
  // A token starting with a four-byte character.
  EXPECT_EQ(prefixes_of({"\xF0\x9F\x98\x80x"}),
            (std::set<std::string>{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80x"}));
}

TEST(SearchValueTokens, ForEachTokenAndHeapSize) {
  std::unordered_set<std::string> one = {"cat"};
  SearchValueTokens t = SearchValueTokens::from_set(one);
  std::vector<std::string> plain, prefixed;
  t.for_each_token(false, [&](std::string_view s) { plain.emplace_back(s); });
  t.for_each_token(true, [&](std::string_view s) { prefixed.emplace_back(s); });
  EXPECT_EQ(plain, std::vector<std::string>{"cat"});
  EXPECT_EQ(std::set<std::string>(prefixed.begin(), prefixed.end()),
            (std::set<std::string>{"cat", "ca", "c"}));
  EXPECT_EQ(prefixed.size(), 3u);
  EXPECT_EQ(t.heap_size(), 0u);  // short tokens are kept inline

  std::string long_token(40, 'x');
  std::unordered_set<std::string> with_long = {"a", long_token};
  SearchValueTokens l = SearchValueTokens::from_set(with_long);
  EXPECT_GE(l.heap_size(), 40u);

  SearchValueTokens empty = SearchValueTokens::from_set(std::unordered_set<std::string>{});
  int calls = 0;
  empty.for_each_token(true, [&](std::string_view) { ++calls; });
  empty.for_each_token(false, [&](std::string_view) { ++calls; });
  EXPECT_EQ(calls, 0);
}

value::ResolvedDocumentId some_id() {
  value::TabletId tablet;
  tablet.bytes.fill(1);
  std::array<uint8_t, 16> internal{};
  internal.fill(2);
  return {tablet,
          value::DeveloperDocumentId(value::TableNumber::try_from(3), value::InternalId(internal))};
}

TEST(IndexWrites, HeapSizes) {
  auto id = some_id();
  document::ResolvedDocument doc = document::ResolvedDocument::make(
      id, document::CreationTime::try_from(1), value::QuorvaObject());
  document::PackedDocument packed = document::PackedDocument::pack(doc);
  std::vector<FieldPath> fields;
  index::IndexKeyBytes key = doc.index_key(fields).to_bytes();

  DatabaseIndexWrite insert{std::nullopt, key, packed, id};
  // Capacities, not lengths: a key with spare room counts it.
  EXPECT_EQ(insert.heap_size(), insert.new_key->bytes().capacity() + packed.packed_len());
  DatabaseIndexWrite del{key, std::nullopt, std::nullopt, id};
  EXPECT_EQ(del.heap_size(), del.old_key->bytes().capacity());
  std::vector<uint8_t> roomy = key.bytes();
  roomy.reserve(1000);
  DatabaseIndexWrite change{index::IndexKeyBytes(std::move(roomy)), key, packed, id};
  EXPECT_GE(change.heap_size(), 1000u + packed.packed_len());

  EXPECT_EQ((TextIndexWrite{std::nullopt, std::nullopt, id}.heap_size()), 0u);

  // Filter values: the map's node estimate and its keys' and values' bytes.
  SearchIndexKeyValue::FilterValues filters;
  value::QuorvaValue v = value::QuorvaValue::int64(5);
  filters.emplace(FieldPath::from_str("a_rather_long_filter_field_name_over_24"),
                  query::FilterValue::from_search_value(&v));
  SearchIndexKeyValue bare(FieldPath::from_str("body"), {}, std::nullopt);
  SearchIndexKeyValue with_filter(FieldPath::from_str("body"), filters, std::nullopt);
  EXPECT_GT(with_filter.heap_size(), bare.heap_size());

  std::unordered_set<std::string> tokens = {"hello", std::string(30, 'w')};
  SearchValueTokens t = SearchValueTokens::from_set(tokens);
  SearchIndexKeyValue with_tokens(FieldPath::from_str("body"), {}, t);
  EXPECT_EQ(with_tokens.heap_size(),
            bare.heap_size() + 2 * sizeof(value::CompactString) + t.heap_size());

  TextIndexWrite update{bare, with_tokens, id};
  EXPECT_EQ(update.heap_size(), bare.heap_size() + with_tokens.heap_size());
}

}  // namespace document_index_keys_test
}  // namespace
}  // namespace quorva::common::document_index_keys
