// Packed values where owned values are expected: sort keys, the generic value reader, and records
// parsed straight from the packed bytes with text fields sharing them.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <flatbuffers/flexbuffers.h>

#include "base/error/error.h"
#include "packed_value/packed_value.h"
#include "packed_value/tests/test_values.h"
#include "value/sorting.h"
#include "value/value_serde.h"
#include "base/error/testing.h"

namespace quorva::packed_value {
namespace {
namespace serde_sort_key_test {

using errors::testing::error_text;

using namespace testing;  // NOLINT
using value::QuorvaValue;
namespace serde = value::serde;

std::vector<QuorvaValue> assorted_values() {
  return {
      QuorvaValue::null(),
      I(0),
      I(-1),
      I(INT64_MIN),
      I(1) ,
      F(-0.0),
      F(0.0),
      F(0.1),
      F(std::bit_cast<double>(uint64_t{0xFFF0'0000'0000'0001})),
      Bo(false),
      S(""),
      S(std::string("a\0b", 3)),
      By({}),
      By({0, 0, 255}),
      A({}),
      A({I(1), I(2), I(3)}),
      A({F(1.5), F(2.5)}),
      A({Bo(true), Bo(false), Bo(true)}),
      A({I(1), S("x"), A({I(2)})}),
      O({}),
      O({{"", I(1)}, {"B", S("b")}, {"a", O({{"x", A({})}})}}),
  };
}

TEST(SortKeys, PackedValuesWriteTheKeysOfTheirOwnedForms) {
  std::vector<QuorvaValue> values = assorted_values();
  for (const QuorvaValue& v : values) {
    SCOPED_TRACE(v.debug_string());
    value::QuorvaObject doc = Obj({{"v", v}, {"w", I(2)}});
    PackedValue p = PackedValue::pack_object(doc);
    value::SortKeyBuffer packed_key;
    value::write_sort_key(p.open(), packed_key);
    EXPECT_EQ(packed_key, value::sort_key(QuorvaValue(doc)));
    packed_key.clear();
    value::write_sort_key(*p.open_path(std::vector<std::string_view>{"v"}), packed_key);
    EXPECT_EQ(packed_key, value::sort_key(v));
  }
}

TEST(SortKeys, AnUnreadableElementStopsTheKey) {
  flexbuffers::Builder b;
  b.Map([&] { b.Vector("a", [&] { b.Int(1); b.UInt(2); }); });
  b.Finish();
  value::SortKeyBuffer out;
  EXPECT_EQ(error_text([&] { value::write_sort_key(open_root(b.GetBuffer()), out); }),
            "Unexpected buffer type: UInt");
}

TEST(GenericReader, ReadsPackedValuesAsTheEqualOwnedValues) {
  value::FieldMap fields;
  std::vector<QuorvaValue> values = assorted_values();
  for (size_t i = 0; i < values.size(); ++i) {
    fields.emplace(value::FieldName::from_str("f" + std::to_string(i)), values[i]);
  }
  QuorvaValue doc = QuorvaValue::object(std::move(fields));
  PackedValue p = PackedValue::pack_object(*doc.as_object());
  OpenedValueDeserializer d(p.open());
  EXPECT_EQ(value::deserialize_value(d), doc);
  OpenedValueDeserializer again(p.open());
  EXPECT_EQ(QuorvaValue(value::deserialize_object(again)), doc);
}

// A record with two declared fields, read by hand the way record readers do: it notes the names
// in the order it sees them and skips fields it does not declare.
struct Doc {
  std::vector<std::string> seen;
  std::optional<StringBuffer> zeta;
  std::optional<int64_t> alpha;
};

class KeyVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "a field identifier"; }
  void visit_str(std::string_view v) override { name = std::string(v); }
  std::string name;
};

class I64Visitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "i64"; }
  void visit_i64(int64_t v) override { out = v; }
  int64_t out = 0;
};

class DocVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "struct Doc"; }
  void visit_map(serde::MapAccess& map) override {
    while (serde::Deserializer* k = map.next_key()) {
      KeyVisitor key;
      k->deserialize_identifier(key);
      doc.seen.push_back(key.name);
      if (key.name == "zeta") {
        doc.zeta = deserialize_string_buffer(map.next_value());
      } else if (key.name == "alpha") {
        I64Visitor i;
        map.next_value().deserialize_int(serde::IntType::I64, i);
        doc.alpha = i.out;
      } else {
        serde::skip(map.next_value());
      }
    }
  }
  Doc doc;
};

Doc read_doc(serde::Deserializer& d) {
  DocVisitor v;
  static constexpr std::string_view kFields[] = {"zeta", "alpha"};
  d.deserialize_struct("Doc", kFields, v);
  return std::move(v.doc);
}

TEST(Parse, ReadsFieldsInByteOrderAndSharesTextWithThePackedBuffer) {
  std::string large(4096, 'q');
  std::optional<Doc> doc;
  std::optional<ByteBuffer> packed_bytes;
  {
    PackedValue p = PackedValue::pack_object(
        Obj({{"zeta", S(large)}, {"alpha", I(-3)}, {"B", A({O({{"deep", By({1})}})})}}));
    packed_bytes = p.buffer();
    doc = p.parse(read_doc);
    EXPECT_EQ(parent_buffer(), nullptr);
  }
  EXPECT_EQ(doc->seen, (std::vector<std::string>{"B", "alpha", "zeta"}));
  EXPECT_EQ(doc->alpha, -3);
  ASSERT_TRUE(doc->zeta);
  EXPECT_EQ(doc->zeta->as_str(), large);
  EXPECT_TRUE(doc->zeta->bytes().shares_storage_with(*packed_bytes));
  packed_bytes.reset();  // the slice alone keeps the packed bytes alive
  EXPECT_EQ(doc->zeta->as_str(), large);
}

TEST(Parse, TextFromElsewhereIsCopied) {
  QuorvaValue owned = O({{"zeta", S("owned")}});
  value::ValueDeserializer from_owned(owned);
  Doc d = read_doc(from_owned);
  EXPECT_EQ(d.zeta->as_str(), "owned");
  EXPECT_NE(d.zeta->as_str().data(), owned.as_object()->get("zeta")->as_string()->as_str().data());

  // Inside a parse, text lying outside the packed buffer is copied too.
  PackedValue p = PackedValue::pack_object(Obj({{"zeta", S("packed")}}));
  std::string outside = "from json";
  p.parse([&](serde::Deserializer&) {
    EXPECT_EQ(parent_buffer(), &p.buffer());
    StringBuffer s = StringBuffer::from_text(outside);
    EXPECT_FALSE(s.bytes().shares_storage_with(p.buffer()));
    EXPECT_EQ(s.as_str(), outside);
    return 0;
  });
  EXPECT_FALSE(StringBuffer::from_text(outside).bytes().shares_storage_with(p.buffer()));
}

TEST(Parse, NestedParsesSeeTheirOwnBufferAndFailuresRestoreTheSlot) {
  PackedValue outer = PackedValue::pack_object(Obj({{"zeta", S("outer")}}));
  PackedValue inner = PackedValue::pack_object(Obj({{"zeta", S("inner")}}));
  outer.parse([&](serde::Deserializer& d) {
    Doc in = inner.parse(read_doc);
    EXPECT_TRUE(in.zeta->bytes().shares_storage_with(inner.buffer()));
    EXPECT_EQ(parent_buffer(), &outer.buffer());
    Doc out = read_doc(d);
    EXPECT_TRUE(out.zeta->bytes().shares_storage_with(outer.buffer()));
    return 0;
  });
  EXPECT_EQ(parent_buffer(), nullptr);

  PackedValue wrong = PackedValue::pack_object(Obj({{"zeta", I(5)}}));
  EXPECT_EQ(error_text([&] { wrong.parse(read_doc); }), "Invalid type: received Int64, expected String");
  EXPECT_EQ(parent_buffer(), nullptr);
}

TEST(Parse, AFieldThatCannotBeOpenedFailsTheReadEvenWhenSkipped) {
  auto packed = [](const char* uint_field) {
    flexbuffers::Builder b;
    b.Map([&] {
      b.UInt(uint_field, 1);
      b.String("zeta", "z");
    });
    b.Finish();
    return *PackedValue::verify(ByteBuffer(std::vector<uint8_t>(b.GetBuffer())));
  };
  EXPECT_EQ(error_text([&] { packed("alpha").parse(read_doc); }), "Unexpected buffer type: UInt");
  EXPECT_EQ(error_text([&] { packed("other").parse(read_doc); }), "Unexpected buffer type: UInt");
  EXPECT_EQ(parent_buffer(), nullptr);
}

}  // namespace serde_sort_key_test
}  // namespace
}  // namespace quorva::packed_value
