// Index keys: their bytes from owned and packed documents, their order, sizes, and the row split.
#include "common/index/index_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "packed_value/packed_value.h"
#include "value/sha256.h"
#include "value/sorting.h"

namespace quorva::common::index {
namespace {
namespace index_key_test {

using value::FieldPath;
using value::QuorvaValue;

value::DeveloperDocumentId doc_id(uint8_t fill, uint32_t table = 1) {
  std::array<uint8_t, 16> bytes;
  bytes.fill(fill);
  return value::DeveloperDocumentId(value::TableNumber::try_from(table), value::InternalId(bytes));
}

QuorvaValue obj(std::vector<std::pair<std::string, QuorvaValue>> fields) {
  value::FieldMap map;
  for (auto& [k, v] : fields) map.insert_or_assign(value::FieldName::from_str(k), std::move(v));
  return QuorvaValue::object(std::move(map));
}

QuorvaValue arr(std::vector<QuorvaValue> elements) {
  return QuorvaValue::array(std::move(elements));
}

std::vector<uint8_t> id_piece(const value::DeveloperDocumentId& id) {
  return value::sort_key(QuorvaValue::string(id.encode()));
}

// A document with every kind, nested objects, typed vectors (which pack differently from untyped
// ones), values that pack to narrow widths, and strings holding 00 bytes.
value::QuorvaObject sample_document() {
  return obj({
                 {"null", QuorvaValue::null()},
                 {"small", QuorvaValue::int64(-3)},
                 {"big", QuorvaValue::int64(std::numeric_limits<int64_t>::min())},
                 {"f32", QuorvaValue::float64(1.5)},
                 {"f64", QuorvaValue::float64(0.1)},
                 {"negzero", QuorvaValue::float64(-0.0)},
                 {"nan", QuorvaValue::float64(std::nan(""))},
                 {"yes", QuorvaValue::boolean(true)},
                 {"text", QuorvaValue::string(std::string("a\0b", 3))},
                 {"bytes", QuorvaValue::bytes({0, 255, 0})},
                 {"ints", arr({QuorvaValue::int64(1), QuorvaValue::int64(300),
                               QuorvaValue::int64(-70000)})},
                 {"floats", arr({QuorvaValue::float64(2.0), QuorvaValue::float64(0.3)})},
                 {"bools", arr({QuorvaValue::boolean(false), QuorvaValue::boolean(true),
                                QuorvaValue::boolean(true), QuorvaValue::boolean(false),
                                QuorvaValue::boolean(true)})},
                 {"mixed", arr({QuorvaValue::null(), QuorvaValue::string(""), arr({})})},
                 {"empty_obj", obj({})},
                 {"nested", obj({{"inner", obj({{"deep", QuorvaValue::string("x")},
                                                {"n", QuorvaValue::int64(7)}})},
                                 {"", QuorvaValue::int64(0)},
                                 {"list", arr({obj({{"k", QuorvaValue::int64(1)}})})}})},
             })
      .into_object();
}

TEST(IndexKeyBytes, PackedAndOwnedDocumentsGiveTheSameBytes) {
  value::QuorvaObject doc = sample_document();
  packed_value::PackedValue packed = packed_value::PackedValue::pack_object(doc);
  auto id = doc_id(0x42);

  // Every top-level field alone, then paths that miss (absent field, a path through a
  // non-object, through an array), then all of them in one index.
  std::vector<std::string> paths;
  for (const auto& [name, v] : doc.fields()) {
    if (!name.as_str().empty()) paths.emplace_back(name.as_str());
  }
  for (std::string p : {"nested.inner.deep", "nested.inner", "nested.list", "missing",
                        "nested.missing", "small.x", "ints.x", "nested.inner.deep.x"}) {
    paths.push_back(p);
  }
  std::vector<FieldPath> all;
  for (const std::string& p : paths) {
    std::vector<FieldPath> one = {FieldPath::from_str(p)};
    IndexKeyBytes owned = index_key_bytes(doc, one, id);
    EXPECT_EQ(index_key_bytes(packed, one, id), owned) << p;
    EXPECT_EQ(index_key(doc, one, id).to_bytes(), owned) << p;
    all.push_back(one[0]);
  }
  IndexKeyBytes owned = index_key_bytes(doc, all, id);
  EXPECT_EQ(index_key_bytes(packed, all, id), owned);
  EXPECT_EQ(index_key(doc, all, id).to_bytes(), owned);

  // A missing field is the single byte 01, directly followed by the id's piece.
  std::vector<FieldPath> missing = {FieldPath::from_str("missing")};
  std::vector<uint8_t> expected = {value::sort_tag::kAbsent};
  std::vector<uint8_t> tail = id_piece(id);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(index_key_bytes(packed, missing, id).bytes(), expected);
  EXPECT_EQ(index_key_bytes(doc, missing, id).bytes(), expected);
}

TEST(IndexKeyBytes, ReusedBufferAppends) {
  value::QuorvaObject doc = sample_document();
  packed_value::PackedValue packed = packed_value::PackedValue::pack_object(doc);
  std::vector<FieldPath> fields = {FieldPath::from_str("text"), FieldPath::from_str("nope")};
  value::SortKeyBuffer buf = {0xAA};
  write_index_key_bytes(packed.view(), fields, doc_id(1), buf);
  std::vector<uint8_t> want = {0xAA};
  auto key = index_key_bytes(doc, fields, doc_id(1)).bytes();
  want.insert(want.end(), key.begin(), key.end());
  EXPECT_EQ(buf, want);
}

TEST(IndexKeyBytes, DebugFormListsTheBytesInDecimal) {
  EXPECT_EQ(IndexKeyBytes(std::vector<uint8_t>{1, 2, 255}).debug_string(),
            "IndexKeyBytes([1, 2, 255])");
  EXPECT_EQ(IndexKeyBytes(std::vector<uint8_t>{}).debug_string(), "IndexKeyBytes([])");
}

TEST(IndexKey, NoFieldsIsTheIdAlone) {
  auto id = doc_id(9);
  IndexKey key({}, id);
  ASSERT_EQ(key.values().size(), 1u);
  EXPECT_EQ(*key.values()[0], QuorvaValue::string(id.encode()));
  EXPECT_TRUE(key.indexed_values().empty());
  EXPECT_EQ(key.to_bytes().bytes(), id_piece(id));
  EXPECT_EQ(key.size(), 33 + id.encode().size() + 2);
  EXPECT_EQ(index_key_bytes(value::QuorvaObject(), std::span<const FieldPath>(), id),
            key.to_bytes());
}

TEST(IndexKey, SizeCountsPresentEntriesOnly) {
  auto id = doc_id(1);
  uint64_t id_size = id.encode().size() + 2;
  struct Case {
    std::vector<std::optional<QuorvaValue>> values;
    uint64_t size;
  };
  std::vector<Case> cases = {
      {{std::nullopt, std::nullopt}, 33 + id_size},
      {{QuorvaValue::null(), QuorvaValue::boolean(true)}, 33 + 1 + 1 + id_size},
      {{QuorvaValue::int64(5), QuorvaValue::float64(1.0)}, 33 + 9 + 9 + id_size},
      {{QuorvaValue::string("abc"), std::nullopt, QuorvaValue::bytes({1})}, 33 + 5 + 3 + id_size},
      {{arr({QuorvaValue::int64(1)})}, 33 + arr({QuorvaValue::int64(1)}).size() + id_size},
  };
  for (Case& c : cases) EXPECT_EQ(IndexKey(c.values, id).size(), c.size);
}

TEST(IndexKey, OrderAgreesWithBytes) {
  // Keys of one index (two fields), over values of every kind, absent entries included.
  std::vector<std::optional<QuorvaValue>> pool = {
      std::nullopt,
      QuorvaValue::null(),
      QuorvaValue::int64(std::numeric_limits<int64_t>::min()),
      QuorvaValue::int64(-1),
      QuorvaValue::int64(0),
      QuorvaValue::int64(128),
      QuorvaValue::float64(-std::numeric_limits<double>::infinity()),
      QuorvaValue::float64(-0.0),
      QuorvaValue::float64(0.0),
      QuorvaValue::float64(2.5),
      QuorvaValue::boolean(false),
      QuorvaValue::boolean(true),
      QuorvaValue::string(""),
      QuorvaValue::string(std::string("\0", 1)),
      QuorvaValue::string("a"),
      QuorvaValue::string("ab"),
      QuorvaValue::bytes({}),
      QuorvaValue::bytes({0}),
      arr({}),
      arr({QuorvaValue::null()}),
      obj({}),
      obj({{"a", QuorvaValue::null()}}),
  };
  std::mt19937 rng(7);
  std::vector<IndexKey> keys;
  for (int i = 0; i < 400; ++i) {
    keys.emplace_back(std::vector<std::optional<QuorvaValue>>{pool[rng() % pool.size()],
                                                              pool[rng() % pool.size()]},
                      doc_id(static_cast<uint8_t>(rng() % 4), 1 + rng() % 3));
  }
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    for (size_t j = i + 1; j < std::min(keys.size(), i + 40); ++j) {
      auto by_value = keys[i] <=> keys[j];
      auto by_bytes = keys[i].to_bytes() <=> keys[j].to_bytes();
      EXPECT_EQ(by_value, by_bytes) << keys[i] << " vs " << keys[j];
    }
  }
  // An absent first field sorts before Null in that field.
  IndexKey absent({std::nullopt}, doc_id(0xFF));
  IndexKey null({QuorvaValue::null()}, doc_id(0));
  EXPECT_LT(absent, null);
  EXPECT_LT(absent.to_bytes(), null.to_bytes());
}

TEST(IndexKey, ShorterListFirst) {
  // Only between keys of different indexes: equal up to the shorter's end.
  std::vector<std::optional<QuorvaValue>> a = {QuorvaValue::int64(1)};
  IndexKey shorter(a, doc_id(1));
  IndexKey longer({QuorvaValue::int64(1), QuorvaValue::string(doc_id(1).encode())}, doc_id(1));
  EXPECT_LT(shorter, longer);
  EXPECT_LT(shorter.to_bytes(), longer.to_bytes());
}

TEST(SplitKey, Boundaries) {
  struct Case {
    size_t len;
    size_t prefix;
    std::optional<size_t> suffix;
  };
  for (Case c : {Case{0, 0, std::nullopt}, Case{2500, 2500, std::nullopt}, Case{2501, 2500, 1},
                 Case{6000, 2500, 3500}}) {
    std::vector<uint8_t> key(c.len);
    for (size_t i = 0; i < c.len; ++i) key[i] = static_cast<uint8_t>(i * 31);
    SplitKey split = SplitKey::split(key);
    EXPECT_EQ(split.prefix.size(), c.prefix) << c.len;
    EXPECT_EQ(split.suffix ? std::optional<size_t>(split.suffix->size()) : std::nullopt, c.suffix)
        << c.len;
    EXPECT_EQ(split.join(), key);
  }
}

TEST(IndexEntry, FromKeyAndApproxSize) {
  types::IndexId index_id(
      value::InternalId({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  IndexKeyBytes small(std::vector<uint8_t>(10, 7));
  IndexEntry e = IndexEntry::from_key(index_id, small, sync_types::Timestamp::from_u64(3), false);
  EXPECT_EQ(e.key_prefix, small.bytes());
  EXPECT_FALSE(e.key_suffix.has_value());
  EXPECT_EQ(e.key_sha256, value::Sha256::hash(small.as_span()).to_vec());
  EXPECT_EQ(e.approx_size(), 10 + 32 + 4 + 29u);

  IndexKeyBytes big(std::vector<uint8_t>(2600, 1));
  IndexEntry b = IndexEntry::from_key(index_id, big, sync_types::Timestamp::from_u64(4), true);
  EXPECT_EQ(b.key_prefix.size(), 2500u);
  ASSERT_TRUE(b.key_suffix.has_value());
  EXPECT_EQ(b.key_suffix->size(), 100u);
  // The digest covers the whole key, not only the prefix column.
  EXPECT_EQ(b.key_sha256, value::Sha256::hash(big.as_span()).to_vec());
  EXPECT_EQ(b.approx_size(), 2500 + 32 + 100 + 29u);
  EXPECT_TRUE(b.deleted);
}

}  // namespace index_key_test
}  // namespace
}  // namespace quorva::common::index
