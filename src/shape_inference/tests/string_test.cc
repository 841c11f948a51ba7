// The string tests of classification, written for speed, against the rules they stand for:
// `decode_id_table` decides on the stack what the document id decoder decides (with its
// re-encoding check for canonical texts), over valid ids of every varint length, every
// one-character change of them, other lengths, and hand-made byte strings that decode but are not
// canonical (overlong varints, high bits in a fifth varint byte); `parses_as_field_name` checks
// eight bytes at a time what the field-name rule checks byte by byte.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "shape_inference/string.h"
#include "value/base32.h"
#include "value/id_v6.h"
#include "value/identifier.h"

namespace quorva::shape_inference {
namespace {
namespace string_test {

std::optional<uint32_t> reference(std::string_view text) {
  auto r = value::DeveloperDocumentId::decode(text);
  if (!r.ok()) return std::nullopt;
  return r.value().table().value();
}

std::optional<uint32_t> fast(std::string_view text) {
  auto t = decode_id_table(text);
  if (!t) return std::nullopt;
  return t->value();
}

void expect_same(const std::string& text) {
  EXPECT_EQ(fast(text), reference(text)) << '"' << text << '"';
}

// The text of raw id bytes: a varint as given, 16 id bytes, and a check value that is right for
// them, so only the varint decides.
std::string text_of(std::vector<uint8_t> bytes) {
  uint8_t s1 = 0, s2 = 0;
  for (uint8_t b : bytes) {
    s1 = static_cast<uint8_t>(s1 + b);
    s2 = static_cast<uint8_t>(s2 + s1);
  }
  bytes.push_back(s1);
  bytes.push_back(s2);
  return value::base32::encode(bytes);
}

TEST(DecodeIdTableTest, AgreesWithTheIdDecoder) {
  std::mt19937 rng(7);
  const uint32_t tables[] = {1, 5, 127, 128, 10001, 16383, 16384, (1u << 21) - 1, 1u << 21,
                             (1u << 28) - 1, 1u << 28, 0xFFFFFFFFu};
  size_t valid = 0;
  for (uint32_t t : tables) {
    for (int round = 0; round < 4; ++round) {
      std::array<uint8_t, 16> internal;
      for (auto& b : internal) b = static_cast<uint8_t>(rng());
      std::string id = value::DeveloperDocumentId(value::TableNumber::try_from(t),
                                                  value::InternalId(internal))
                           .encode();
      ASSERT_EQ(fast(id), t) << id;
      ++valid;
      // Every one-character change, to each base32 character and to a few others.
      for (size_t i = 0; i < id.size(); ++i) {
        std::string changed = id;
        for (char c : std::string(value::base32::kAlphabet) + "ILOUaz_$ \x80") {
          changed[i] = c;
          expect_same(changed);
        }
      }
      // Shorter and longer texts.
      expect_same(id.substr(0, id.size() - 1));
      expect_same(id + "0");
      expect_same(id + "00");
      expect_same(id.substr(1));
    }
  }
  EXPECT_EQ(valid, std::size(tables) * 4);
  // Random texts of every length around the id lengths.
  for (int i = 0; i < 20000; ++i) {
    std::string text(29 + i % 11, '0');
    for (auto& c : text) c = value::base32::kAlphabet[rng() % 32];
    expect_same(text);
  }
}

TEST(DecodeIdTableTest, RefusesNonCanonicalVarints) {
  std::vector<uint8_t> id(16, 0xAB);
  auto with_varint = [&](std::vector<uint8_t> varint) {
    varint.insert(varint.end(), id.begin(), id.end());
    return text_of(varint);
  };
  const std::vector<std::vector<uint8_t>> varints = {
      {0x05},                          // canonical: table 5
      {0x85, 0x00},                    // table 5, one byte too long
      {0x80, 0x01},                    // canonical: table 128
      {0x80, 0x81, 0x00},              // table 128, overlong
      {0xFF, 0xFF, 0xFF, 0xFF, 0x0F},  // canonical: the largest table number
      {0xFF, 0xFF, 0xFF, 0xFF, 0x1F},  // high bits in the fifth byte
      {0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
      {0x80, 0x80, 0x80, 0x80, 0x00},  // table 0 in five bytes
      {0x00},                          // table 0
  };
  size_t accepted = 0;
  for (const auto& v : varints) {
    std::string text = with_varint(v);
    expect_same(text);
    if (reference(text)) ++accepted;
  }
  EXPECT_EQ(accepted, 3u);
  // A check value off by one in either byte.
  std::string good = with_varint({0x05});
  ASSERT_EQ(fast(good), 5u);
  std::vector<uint8_t> bytes = {0x05};
  bytes.insert(bytes.end(), id.begin(), id.end());
  std::string bad = text_of(bytes);
  bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';
  expect_same(bad);
  EXPECT_FALSE(fast(bad));
}

TEST(ParsesAsFieldNameTest, AgreesWithTheFieldNameRule) {
  // Every byte at every position of texts of 1 to 20 bytes (so in whole words, in the overlapping
  // last word and in the short tail), and the length limit.
  size_t refused = 0;
  for (size_t len = 1; len <= 20; ++len) {
    for (size_t pos = 0; pos < len; ++pos) {
      for (int c = 0; c < 256; ++c) {
        std::string text(len, 'a');
        text[pos] = static_cast<char>(c);
        const bool want = value::is_valid_field_name(text);
        EXPECT_EQ(parses_as_field_name(text), want) << len << " " << pos << " " << c;
        refused += !want;
      }
    }
  }
  EXPECT_GT(refused, 0u);
  for (size_t len : {0, 1023, 1024, 1025}) {
    std::string text(len, 'x');
    EXPECT_EQ(parses_as_field_name(text), value::is_valid_field_name(text)) << len;
  }
  EXPECT_FALSE(parses_as_field_name("$x"));
  EXPECT_TRUE(parses_as_field_name("x$"));
  EXPECT_FALSE(parses_as_field_name(std::string(1025, 'x')));
}

}  // namespace string_test
}  // namespace
}  // namespace quorva::shape_inference
