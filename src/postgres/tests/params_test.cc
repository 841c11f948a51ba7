#include "postgres/params.h"

#include <gtest/gtest.h>

#include "base/error/testing.h"

namespace quorva::postgres {
namespace {
namespace params_test {

std::string hex(const std::optional<std::string>& s) {
  if (!s) return "NULL";
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : *s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(Param, ScalarEncodings) {
  value::TabletId tablet;
  for (int i = 0; i < 16; ++i) tablet.bytes[i] = static_cast<uint8_t>(i);
  struct Case {
    Param p;
    std::string hex;
  };
  const Case cases[] = {
      {Param::none(), "NULL"},
      {Param::ts(int64_t{0}), "0000000000000000"},
      {Param::limit(0), "0000000000000000"},
      {Param::ts(int64_t{-2}), "fffffffffffffffe"},
      {Param::ts(int64_t{0x0102030405060708}), "0102030405060708"},
      {Param::table_id(tablet), "000102030405060708090a0b0c0d0e0f"},
      {Param::json("null"), "6e756c6c"},
      {Param::deleted(true), "01"},
      {Param::deleted(false), "00"},
      {Param::bytes({0xff, 0x00}), "ff00"},
      {Param::text("hé"), "68c3a9"},
      {Param::global_key(common::persistence::PersistenceGlobalKey::MaxRepeatableTimestamp),
       hex(std::string(common::persistence::stored_text(
           common::persistence::PersistenceGlobalKey::MaxRepeatableTimestamp)))},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.p.encode()), c.hex) << c.p.debug_string();
}

TEST(Param, ArraysAndTypeCheck) {
  // One dimension, has-nulls, element OID (bytea), length 3, lower bound 1, then the elements.
  std::vector<Param> list = {Param::bytes({1}), Param::none(), Param::bytes({})};
  EXPECT_EQ(hex(encode_arg(Arg(list), oid::kByteaArray, 0)),
            "00000001"
            "00000001"
            "00000011"
            "00000003"
            "00000001"
            "00000001"
            "01"
            "ffffffff"
            "00000000");
  EXPECT_EQ(hex(encode_arg(Arg(std::vector<Param>{}), oid::kInt8Array, 0)),
            "00000001"
            "00000000"
            "00000014"
            "00000000"
            "00000001");
  // Any variant goes to any accepted type; others are refused before anything is sent.
  EXPECT_EQ(hex(encode_arg(Arg(Param::ts(int64_t{1})), oid::kText, 0)), "0000000000000001");
  EXPECT_EQ(errors::testing::error_text([] { encode_arg(Arg(Param::ts(int64_t{1})), 23, 2); }),
            "error serializing parameter 2: cannot bind Ts(1) to a parameter of type 23");
  EXPECT_NE(
      errors::testing::error_text([] { encode_arg(Arg(std::vector<Param>{}), oid::kBytea, 0); }),
      "<no error>");
}

TEST(Param, IndexParamsSplitLongKeys) {
  for (size_t len : {size_t{2500}, size_t{2501}}) {
    common::persistence::PersistenceIndexEntry entry;
    entry.ts = sync_types::Timestamp::from_u64(7);
    entry.key = common::index::IndexKeyBytes(std::vector<uint8_t>(len, 0x61));
    auto params = index_params(entry);
    ASSERT_EQ(params.size(), 8u);
    EXPECT_EQ(params[2].encode()->size(), 2500u);
    if (len == 2500) {
      EXPECT_EQ(params[3].kind(), Param::Kind::None);
    } else {
      EXPECT_EQ(*params[3].encode(), "a");
    }
    EXPECT_EQ(params[4].encode()->size(), 32u);  // digest of the whole key
    // A removal row: deleted, no table id or document id.
    EXPECT_EQ(params[5], Param::deleted(true));
    EXPECT_EQ(params[6].kind(), Param::Kind::None);
    EXPECT_EQ(params[7].kind(), Param::Kind::None);
  }
}

TEST(Param, DocumentParamsOfTombstone) {
  value::InternalDocumentId id(value::TabletId{}, value::InternalId{});
  auto params = document_params(sync_types::Timestamp::from_u64(5), id, std::nullopt, std::nullopt);
  ASSERT_EQ(params.size(), 6u);
  EXPECT_EQ(params[3], Param::json("null"));
  EXPECT_EQ(params[4], Param::deleted(true));
  EXPECT_EQ(params[5].kind(), Param::Kind::None);
  auto with_prev = document_params(sync_types::Timestamp::from_u64(5), id, std::nullopt,
                                   sync_types::Timestamp::from_u64(3));
  EXPECT_EQ(hex(with_prev[5].encode()), "0000000000000003");
}

}  // namespace params_test
}  // namespace
}  // namespace quorva::postgres
