// The stored form of document bodies: round trips of both encodings and the refusals of
// malformed records.
#include "mysql/document_encoding.h"

#include <gtest/gtest.h>

#include <random>

#include "common/document/tests/test_util.h"
#include "value/sorting.h"

namespace quorva::mysql::document_encoding {
namespace {
namespace document_encoding_test {

namespace t = common::document::testing;
using common::document::CreationTime;
using value::QuorvaValue;

value::TabletId tablet() { return t::make_id().tablet_id; }

ResolvedDocument doc_of(value::QuorvaObject body, uint8_t fill = 0x11) {
  return ResolvedDocument::make(t::make_id(7, fill), CreationTime::try_from(1700000000000.5),
                                std::move(body));
}

QuorvaValue random_value(std::mt19937_64& rng, int depth) {
  const int kind = static_cast<int>(rng() % (depth > 2 ? 6 : 8));
  switch (kind) {
    case 0:
      return QuorvaValue::null();
    case 1:
      return QuorvaValue::int64(static_cast<int64_t>(rng()));
    case 2:
      return QuorvaValue::float64(static_cast<double>(rng() % 100000) / 7.0);
    case 3:
      return QuorvaValue::boolean(rng() % 2 == 0);
    case 4: {
      std::string s(rng() % 40, 'a');
      for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
      if (rng() % 3 == 0) s += "\xc3\xa9 {\"$integer\":\"AAAAAAAAAAA=\"}";
      return QuorvaValue::string(s);
    }
    case 5: {
      std::vector<uint8_t> b(rng() % 30);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      return QuorvaValue::bytes(std::move(b));
    }
    case 6: {
      std::vector<QuorvaValue> items;
      for (size_t i = rng() % 5; i > 0; --i) items.push_back(random_value(rng, depth + 1));
      return t::A(std::move(items));
    }
    default: {
      value::FieldMap m;
      for (size_t i = rng() % 5; i > 0; --i) {
        m.insert_or_assign(value::FieldName::from_str("f" + std::to_string(rng() % 50)),
                           random_value(rng, depth + 1));
      }
      return value::QuorvaObject::try_from(std::move(m));
    }
  }
}

std::string error_of(std::string_view bytes) {
  try {
    decode(bytes, tablet());
  } catch (const errors::Error& e) {
    return e.chain();
  }
  return "<no error>";
}

// A v1 record with the given declared length around the given block bytes.
std::string record(uint32_t declared, std::string_view block) {
  std::string out(1, '\x01');
  for (int i = 3; i >= 0; --i) out += static_cast<char>((declared >> (8 * i)) & 0xff);
  out += block;
  return out;
}

TEST(DocumentEncoding, RandomDocumentsRoundTripInBothEncodings) {
  std::mt19937_64 rng(77);
  for (int i = 0; i < 300; ++i) {
    value::FieldMap m;
    for (size_t f = rng() % 8; f > 0; --f) {
      m.insert_or_assign(value::FieldName::from_str("k" + std::to_string(f)), random_value(rng, 0));
    }
    ResolvedDocument doc =
        doc_of(value::QuorvaObject::try_from(std::move(m)), static_cast<uint8_t>(i));
    for (uint8_t version : {0, 1}) {
      std::string bytes = encode_with(version, &doc.value());
      auto back = decode(bytes, tablet());
      ASSERT_TRUE(back) << "version " << int(version);
      EXPECT_EQ(*back, doc) << "version " << int(version);
    }
  }
}

TEST(DocumentEncoding, DeletionsAndVersions) {
  EXPECT_EQ(encode_with(1, nullptr), "");
  EXPECT_EQ(encode_with(0, nullptr), "null");
  EXPECT_FALSE(decode("", tablet()));
  EXPECT_FALSE(decode("null", tablet()));
  auto doc = doc_of(t::O({{"a", t::I(1)}}));
  EXPECT_EQ(static_cast<uint8_t>(encode_with(1, &doc.value())[0]), 0x01);
  EXPECT_EQ(encode_with(0, &doc.value())[0], '{');
  // The dictionary makes even a small document shorter than its payload.
  value::SortKeyBuffer payload;
  value::write_sort_key(QuorvaValue(doc.value()), payload);
  EXPECT_LT(encode_with(1, &doc.value()).size(), payload.size() + 5);
}

TEST(DocumentEncoding, Refusals) {
  auto doc = doc_of(t::O({{"a", t::S("hello")}}));
  value::SortKeyBuffer payload;
  value::write_sort_key(QuorvaValue(doc.value()), payload);
  const std::string good = encode_with(1, &doc.value());
  const std::string block = good.substr(5);

  // One more byte inside the payload: a literal-only block of the payload plus one byte.
  auto literal_block = [](const std::vector<uint8_t>& bytes) {
    std::string out;
    size_t n = bytes.size();
    out += static_cast<char>(n >= 15 ? 0xf0 : n << 4);
    if (n >= 15) {
      size_t rest = n - 15;
      while (rest >= 255) {
        out += '\xff';
        rest -= 255;
      }
      out += static_cast<char>(rest);
    }
    out.append(bytes.begin(), bytes.end());
    return out;
  };
  std::vector<uint8_t> longer(payload.begin(), payload.end());
  longer.push_back(0x00);

  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"\x02xyz", "Unknown encoding version 2"},
      {"nul", "<parse>"},
      {"nullx", "<parse>"},
      {"{\"a\":1}", "<rebuild>"},
      {std::string("\x01\x00\x00", 3), "failed to read the length: 4 bytes wanted, 2 available"},
      {record(100, ""), "LZ4 decompression error: no compressed bytes"},
      {record(0, ""), "LZ4 decompression error: no compressed bytes"},
      // A declared length past what the block can expand to is refused before allocating.
      {record(0xffffffff, block),
       "LZ4 decompression error: declared length 4294967295 exceeds what"},
      {record(static_cast<uint32_t>(longer.size()), literal_block(longer)), "trailing bytes"},
      {record(static_cast<uint32_t>(payload.size()), block.substr(0, block.size() - 1)),
       "LZ4 decompression error: malformed block"},
      // A valid value of another kind than an object fails in the rebuild.
      {record(1, literal_block({0x01})), "<rebuild>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string err = error_of(c.bytes);
    if (c.want == "<parse>" || c.want == "<rebuild>") {
      EXPECT_NE(err, "<no error>");
    } else {
      EXPECT_TRUE(err.starts_with(c.want)) << err;
    }
  }
  EXPECT_EQ(error_of(good), "<no error>");
  try {
    v1::decode(std::string("\x00", 1), tablet());
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.chain(), "not a v1 encoded document");
  }
}

}  // namespace document_encoding_test
}  // namespace
}  // namespace quorva::mysql::document_encoding
