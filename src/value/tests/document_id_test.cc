#include "value/document_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "common/components/component_id.h"
#include "errors/error_metadata.h"
#include "value/base32.h"
#include "value/id_v6.h"
#include "value/internal_id.h"
#include "value/value.h"

namespace quorva::value {
namespace {
namespace document_id_test {

using Bytes = std::vector<uint8_t>;

InternalId id_of(uint8_t fill) {
  std::array<uint8_t, 16> b;
  b.fill(fill);
  return InternalId(b);
}

InternalId counting_id() {
  std::array<uint8_t, 16> b;
  for (uint8_t i = 0; i < 16; ++i) b[i] = i;
  return InternalId(b);
}

DeveloperDocumentId dev_id(uint32_t table, InternalId id) {
  return DeveloperDocumentId(TableNumber::try_from(table), id);
}

// The id text of arbitrary bytes followed by their two check bytes: lets a test build texts that
// carry a correct check value around a malformed varint.
std::string text_with_check(Bytes bytes) {
  uint8_t s1 = 0;
  uint8_t s2 = 0;
  for (uint8_t b : bytes) {
    s1 = static_cast<uint8_t>(s1 + b);
    s2 = static_cast<uint8_t>(s2 + s1);
  }
  bytes.push_back(s1);
  bytes.push_back(s2);
  return base32::encode(bytes);
}

std::string error_chain(auto&& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.chain();
  }
  return "<no error>";
}

// ---- public document ids ----

TEST(DeveloperDocumentId, EncodesAndDecodesAtEveryVarintLength) {
  struct Case {
    uint32_t table;
    InternalId id;
    size_t text_len;
    std::string text;  // when known
  };
  const Case cases[] = {
      {1, id_of(0), 31, "0400000000000000000000000000248"},
      {127, id_of(0), 31, ""},
      {128, id_of(0), 32, "g00g000000000000000000000000108h"},
      {16383, counting_id(), 32, ""},
      {16384, counting_id(), 34, ""},
      {2097151, id_of(0x5A), 34, ""},
      {2097152, id_of(0x5A), 36, ""},
      {268435455, id_of(0xFF), 36, ""},
      {268435456, id_of(0xFF), 37, ""},
      {4294967295, id_of(0xAB), 37, "zzzzzzrfnentqaxbnentqaxbnentqaxbnexrj"},
  };
  for (const Case& c : cases) {
    DeveloperDocumentId id = dev_id(c.table, c.id);
    std::array<char, DeveloperDocumentId::kEncodeBufferLen> buf;
    std::string_view text = id.encode_into(buf);
    EXPECT_EQ(text.size(), c.text_len) << c.table;
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(id.encode(), text);
    EXPECT_EQ(component_id_text(common::components::ComponentId::child(c.table, c.id.bytes())),
              text);
    auto decoded = DeveloperDocumentId::decode(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, id);
    EXPECT_EQ(DeveloperDocumentId::from_str(text), id);
  }
}

TEST(DeveloperDocumentId, RefusesEveryMalformedText) {
  const std::string good = "0400000000000000000000000000248";
  struct Case {
    std::string text;
    std::string debug;    // the error's developer form
    std::string display;  // its message
  };
  const Case cases[] = {
      // Padding bits set in the last character.
      {"0400000000000000000000000000249", "InvalidLength(31)",
       "Unable to decode ID: Invalid ID length 31"},
      // One id character changed: the stored check value no longer matches.
      {"0400000000100000000000000000248", "InvalidIdVersion(4353, 9987)",
       "Unable to decode ID: Invalid ID version 4353 (expected 9987)"},
      // Lengths outside 31..37 fail before any character is looked at.
      {std::string(30, 'Z'), "InvalidLength(30)", "Unable to decode ID: Invalid ID length 30"},
      {good + "0000000", "InvalidLength(38)", "Unable to decode ID: Invalid ID length 38"},
      {"", "InvalidLength(0)", "Unable to decode ID: Invalid ID length 0"},
      // A valid 32-character id plus one character decodes to the same bytes; only the final
      // re-encoding catches it.
      {"g00g000000000000000000000000108h0", "InvalidLength(33)",
       "Unable to decode ID: Invalid ID length 33"},
      // The varint 1 written in two bytes (81 00), with a correct check value.
      {text_with_check({0x81, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "InvalidLength(32)", "Unable to decode ID: Invalid ID length 32"},
      // A fifth varint byte with bits above bit 3 (1F instead of 0F).
      {text_with_check({0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
                        0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB}),
       "InvalidLength(37)", "Unable to decode ID: Invalid ID length 37"},
      // A fifth varint byte that continues.
      {text_with_check(
           {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "InvalidTableNumber(TooLarge)", "Unable to decode ID: Invalid table number"},
      // Table number 0, whatever the check bytes.
      {std::string(31, '0'), "ZeroTableNumber", "Unable to decode ID: Invalid table number"},
      {"00000000000000000000000000000zz", "ZeroTableNumber",
       "Unable to decode ID: Invalid table number"},
      // Characters outside the alphabet.
      {"04000A0000000000000000000000248",
       "InvalidBase32(InvalidBase32Error { character: 'A', position: 5, string: "
       "\"04000A0000000000000000000000248\" })",
       "Unable to decode ID: ID wasn't valid base32"},
  };
  for (const Case& c : cases) {
    auto decoded = DeveloperDocumentId::decode(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error().debug_string(), c.debug) << c.text;
    EXPECT_EQ(decoded.error().display(), c.display) << c.text;
  }
  for (char bad : {'i', 'l', 'o', 'u', 'Z', '-'}) {
    for (size_t pos : {size_t{0}, size_t{17}, size_t{30}}) {
      std::string text = good;
      text[pos] = bad;
      auto decoded = DeveloperDocumentId::decode(text);
      ASSERT_FALSE(decoded.ok()) << text;
      const base32::InvalidBase32Error* b = decoded.error().base32_error();
      ASSERT_NE(b, nullptr) << text;
      EXPECT_EQ(b->character, static_cast<char32_t>(bad));
      EXPECT_EQ(b->position, pos);
      EXPECT_EQ(b->string, text);
    }
  }
}

// The straightforward decoder: base32 into a list of bytes, the checks in order, then the id is
// encoded again and compared with the text. The in-place decoder must agree with it on every text.
DecodeResult<DeveloperDocumentId, IdDecodeError> reference_decode(std::string_view text) {
  const auto bad_length = [&] { return IdDecodeError::invalid_length(text.size()); };
  if (text.size() < DeveloperDocumentId::kMinTextLen ||
      text.size() > DeveloperDocumentId::kMaxTextLen) {
    return bad_length();
  }
  auto decoded = base32::decode(text);
  if (!decoded.ok()) return IdDecodeError::invalid_base32(std::move(decoded).error());
  const Bytes& bytes = *decoded;
  uint32_t table = 0;
  size_t varint_len = 0;
  for (size_t i = 0;; ++i) {
    if (i == bytes.size()) return IdDecodeError::invalid_table_number(VintDecodeError::Truncated);
    if (i == 4 && (bytes[i] & 0x80) != 0) {
      return IdDecodeError::invalid_table_number(VintDecodeError::TooLarge);
    }
    table |= static_cast<uint32_t>(bytes[i] & 0x7F) << (7 * i);
    if ((bytes[i] & 0x80) == 0) {
      varint_len = i + 1;
      break;
    }
  }
  if (table == 0) return IdDecodeError::zero_table_number();
  const size_t id_end = varint_len + 16;
  if (bytes.size() < id_end + 2) return bad_length();
  uint8_t s1 = 0, s2 = 0;
  for (size_t i = 0; i < id_end; ++i) {
    s1 = static_cast<uint8_t>(s1 + bytes[i]);
    s2 = static_cast<uint8_t>(s2 + s1);
  }
  uint16_t found = static_cast<uint16_t>(bytes[id_end] | bytes[id_end + 1] << 8);
  uint16_t expected = static_cast<uint16_t>(s1 | s2 << 8);
  if (found != expected) return IdDecodeError::invalid_id_version(found, expected);
  if (bytes.size() > id_end + 2) return bad_length();
  std::array<uint8_t, 16> id_bytes;
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(varint_len),
            bytes.begin() + static_cast<std::ptrdiff_t>(id_end), id_bytes.begin());
  DeveloperDocumentId id(TableNumber::try_from(table), InternalId(id_bytes));
  if (id.encode() != text) return bad_length();
  return id;
}

void expect_same_decode(const std::string& text) {
  auto got = DeveloperDocumentId::decode(text);
  auto want = reference_decode(text);
  ASSERT_EQ(got.ok(), want.ok()) << text;
  if (got.ok()) {
    EXPECT_EQ(*got, *want) << text;
  } else {
    EXPECT_EQ(got.error(), want.error()) << text;
    EXPECT_EQ(got.error().display(), want.error().display()) << text;
  }
}

TEST(DeveloperDocumentId, DecodesEveryTextAsTheReencodingDecoderDoes) {
  std::mt19937_64 rng(20261218);
  const std::string alphabet(base32::kAlphabet);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Bytes with a correct check value: every varint shape (short, long, overlong, with high bits in
  // the fifth byte, continuing past it), every id length, with and without the check bytes.
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes;
    size_t varint_len = 1 + pick(6);
    for (size_t i = 0; i < varint_len; ++i) {
      uint8_t b = static_cast<uint8_t>(rng());
      if (pick(4) == 0) b = static_cast<uint8_t>(pick(3) == 0 ? 0x80 : b & 0x0F);
      b = static_cast<uint8_t>(i + 1 < varint_len ? b | 0x80 : b & 0x7F);
      if (i + 1 == varint_len && pick(3) == 0) b = static_cast<uint8_t>(b & 0x1F);
      bytes.push_back(b);
    }
    size_t id_len = 14 + pick(5);
    for (size_t i = 0; i < id_len; ++i) bytes.push_back(static_cast<uint8_t>(rng()));
    std::string text = text_with_check(bytes);
    // Now and then: a spare bit set, a character appended or dropped or changed.
    switch (pick(8)) {
      case 0: text.back() = alphabet[(alphabet.find(text.back()) | 1) % 32]; break;
      case 1: text += alphabet[pick(32)]; break;
      case 2: if (!text.empty()) text.pop_back(); break;
      case 3: text[pick(text.size())] = alphabet[pick(32)]; break;
      case 4: text[pick(text.size())] = "AiLOu-_\xc3"[pick(9)]; break;
      default: break;
    }
    expect_same_decode(text);
  }
  // Texts of random characters from the alphabet (mostly failing the check value), and of a few
  // characters that are not in it, at every length around the accepted ones.
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    size_t len = 29 + pick(11);
    for (size_t i = 0; i < len; ++i) {
      text += pick(50) == 0 ? static_cast<char>(rng()) : alphabet[pick(32)];
    }
    expect_same_decode(text);
  }
  // Every valid id survives a round trip and the edge table numbers decode alike.
  for (uint32_t table : {1u, 127u, 128u, 16383u, 16384u, 2097151u, 2097152u, 268435455u,
                         268435456u, 4294967295u}) {
    for (uint8_t fill : {0x00, 0x5A, 0xFF}) {
      std::string text = dev_id(table, id_of(fill)).encode();
      expect_same_decode(text);
      for (size_t pos = 0; pos < text.size(); ++pos) {
        std::string changed = text;
        changed[pos] = alphabet[(alphabet.find(changed[pos]) + 1) % 32];
        expect_same_decode(changed);
      }
    }
  }
}

TEST(DeveloperDocumentId, DecodeErrorsBecomeErrorValuesWithTheirSource) {
  try {
    DeveloperDocumentId::from_str("04000A0000000000000000000000248");
    ADD_FAILURE() << "accepted";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Unable to decode ID: ID wasn't valid base32");
    EXPECT_EQ(e.chain(),
              "Unable to decode ID: ID wasn't valid base32: Invalid character A at position 5 "
              "in 04000A0000000000000000000000248");
    ASSERT_NE(e.find<IdDecodeError>(), nullptr);
    EXPECT_EQ(e.find<IdDecodeError>()->kind(), IdDecodeError::Kind::InvalidBase32);
  }
  // A caller's context wraps it; the decoding error stays findable.
  auto wrapped = DeveloperDocumentId::decode(std::string(31, 'f') + "ffffff")
                     .error()
                     .into_error()
                     .context(errors::ErrorMetadata::bad_request("InvalidId", "bad id"));
  EXPECT_EQ(wrapped.display(), "bad id");
  ASSERT_NE(wrapped.find<IdDecodeError>(), nullptr);
  EXPECT_EQ(wrapped.find<IdDecodeError>()->kind(), IdDecodeError::Kind::InvalidIdVersion);

  std::string too_large = text_with_check(
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(error_chain([&] { DeveloperDocumentId::from_str(too_large); }),
            "Unable to decode ID: Invalid table number: Integer is too large");
}

TEST(DeveloperDocumentId, OrdersByTableThenIdAndConverts) {
  EXPECT_LT(dev_id(1, id_of(0xFF)), dev_id(2, id_of(0x00)));
  EXPECT_LT(dev_id(2, id_of(0x00)), dev_id(2, id_of(0x01)));
  EXPECT_LT(dev_id(2, id_of(0xFF)), dev_id(128, id_of(0x00)));

  DeveloperDocumentId id = dev_id(1, id_of(0));
  QuorvaValue v = id.to_value();
  ASSERT_NE(v.as_string(), nullptr);
  EXPECT_EQ(v.as_string()->as_str(), "0400000000000000000000000000248");
  EXPECT_EQ(id.to_json(), json::Value("0400000000000000000000000000248"));
  EXPECT_EQ(id.debug_string(), "0400000000000000000000000000248");

  TabletId tablet{counting_id().bytes()};
  ResolvedDocumentId resolved{tablet, id};
  EXPECT_EQ(resolved.display(), "0400000000000000000000000000248");
  EXPECT_EQ(resolved.to_value(), v);
  EXPECT_EQ(resolved.debug_string(),
            "ResolvedDocumentId { tablet_id: TabletId(InternalId(AAECAwQFBgcICQoLDA0ODw)), "
            "developer_id: 0400000000000000000000000000248 }");
  EXPECT_EQ(resolved.internal_document_id().to_string(),
            "AAECAwQFBgcICQoLDA0ODw|AAAAAAAAAAAAAAAAAAAAAA");
}

TEST(DeveloperDocumentId, ReadsTheProtocolMessageInOrder) {
  struct Case {
    DeveloperDocumentIdProto proto;
    std::string error;
  };
  const Case cases[] = {
      {{std::nullopt, std::nullopt}, "Missing `table_number` field"},
      {{0, std::nullopt}, "Condition failed: `value > 0` (0 vs 0)"},
      {{1, std::nullopt}, "Missing `internal_id` field"},
      {{1, Bytes(15, 0)}, "Invalid InternalId length: Expected 16 bytes but received 15"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_chain([&] { DeveloperDocumentId::try_from(c.proto); }), c.error);
  }
  DeveloperDocumentId id = dev_id(300, counting_id());
  EXPECT_EQ(id.to_proto(), (DeveloperDocumentIdProto{300, counting_id().to_vec()}));
  EXPECT_EQ(DeveloperDocumentId::try_from(id.to_proto()), id);
}

// ---- internal ids ----

TEST(ComponentIdText, RootHasNoneChildrenPrintTheirDocumentId) {
  using common::components::ComponentId;
  std::array<uint8_t, 16> zeros{};
  EXPECT_EQ(component_id_text(ComponentId::root()), std::nullopt);
  EXPECT_EQ(component_id_debug(ComponentId::root()), "Root");
  EXPECT_EQ(component_id_debug(ComponentId::child(1, zeros)),
            "Child(0400000000000000000000000000248)");
}

TEST(InternalId, TextForms) {
  EXPECT_EQ(id_of(0).to_string(), std::string(22, 'A'));
  EXPECT_EQ(counting_id().to_string(), "AAECAwQFBgcICQoLDA0ODw");
  EXPECT_EQ(counting_id().debug_string(), "InternalId(AAECAwQFBgcICQoLDA0ODw)");
  EXPECT_EQ(TabletId{counting_id().bytes()}.to_string(), "AAECAwQFBgcICQoLDA0ODw");
  EXPECT_EQ(InternalId::from_str("AAECAwQFBgcICQoLDA0ODw"), counting_id());
  EXPECT_EQ(InternalId::from_developer_str("AAECAwQFBgcICQoLDA0ODw"), counting_id());
  EXPECT_EQ(InternalId::try_from(counting_id().to_vec()), counting_id());
  EXPECT_LT(id_of(0x7F), id_of(0x80));  // bytes compare unsigned
}

TEST(InternalId, RefusesBadTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(22, 'A') + "==", "Found V4 Internal ID"},
      {std::string(23, 'A'), "Found V4 Internal ID"},
      {std::string(21, 'A'), "Invalid base64 length 21"},
      {std::string(21, 'A') + "B", "Invalid last symbol 'B', offset 21."},
      {std::string(20, 'A'), "could not convert slice to array"},
      {"", "could not convert slice to array"},
      {"AAECAwQFBgcICQoLDA0OD+", "Invalid symbol '+', offset 21."},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_EQ(error_chain([&] { InternalId::from_str(text); }), error) << text;
  }
  EXPECT_EQ(error_chain([] { InternalId::try_from(Bytes(17, 0)); }),
            "Invalid InternalId length: Expected 16 bytes but received 17");
}

TEST(InternalId, ReadsTheOlderIdForm) {
  // Texts made from chosen 18-byte numbers, written least significant digit first; the id is the
  // first 14 bytes of the SHA-256 of bytes 2..16, then bytes 17 and 18.
  EXPECT_EQ(InternalId::from_developer_str("tfHP5rz7tEieVuQ3Ci7a4Vhk").to_string(),
            "NgMPzH5WYpSQW0mnIOsQEQ");
  EXPECT_EQ(InternalId::from_developer_str("2R5qwZrHuQa8TWcCXl8faAW").to_string(),
            "UyL-z8kqXjJIopej3z4AAA");
  // Zero digits at the most significant end change nothing.
  EXPECT_EQ(InternalId::from_developer_str("2R5qwZrHuQa8TWcCXl8faAW0000").to_string(),
            "UyL-z8kqXjJIopej3z4AAA");
  // The greatest number that is still an id (25 digits).
  EXPECT_NO_THROW(InternalId::from_developer_str("FcR4xQElP6RSJ4476HCsNjp82"));

  const std::pair<std::string, std::string> cases[] = {
      {"tfHP5rz7tEieVuQ3Ci7a4Vh-", "Invalid character, '-'"},
      {"tfHP5rz7tEieVuQ3Ci7a4Vh\xC3\xA9", "Invalid character, '\xC3\xA9'"},
      {std::string(23, '0'), "could not convert slice to array"},          // zero
      {std::string(23, '1'), "could not convert slice to array"},          // too small
      {"FcR4xQElP6RSJ4476HCsNjp821", "could not convert slice to array"},  // too large
  };
  for (const auto& [text, error] : cases) {
    EXPECT_EQ(error_chain([&] { InternalId::from_developer_str(text); }), error) << text;
  }

  // A multi-megabyte text is refused at once rather than multiplied out digit by digit.
  std::string huge(8 << 20, 'z');
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_chain([&] { InternalId::from_developer_str(huge); }),
            "could not convert slice to array");
  huge.back() = '!';
  EXPECT_EQ(error_chain([&] { InternalId::from_developer_str(huge); }), "Invalid character, '!'");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// ---- internal document ids ----

TEST(InternalDocumentId, TextRoundTripAndErrors) {
  InternalDocumentId id(TabletId{id_of(0).bytes()}, counting_id());
  std::string text = id.to_string();
  EXPECT_EQ(text, "AAAAAAAAAAAAAAAAAAAAAA|AAECAwQFBgcICQoLDA0ODw");
  EXPECT_EQ(text.size(), 45u);
  EXPECT_EQ(id.debug_string(), text);
  EXPECT_EQ(InternalDocumentId::from_str(text), id);

  const std::pair<std::string, std::string> cases[] = {
      {"no-bar", "Document IDs must contain '|'"},
      {"|AAECAwQFBgcICQoLDA0ODw", "could not convert slice to array"},
      {"AAAAAAAAAAAAAAAAAAAAAA|AAECAwQFBgcICQoLDA0ODw|x", "Found V4 Internal ID"},
      {"AAAAAAAAAAAAAAAAAAAAA+|AAECAwQFBgcICQoLDA0ODw", "Invalid symbol '+', offset 21."},
  };
  for (const auto& [bad, inner] : cases) {
    try {
      InternalDocumentId::from_str(bad);
      ADD_FAILURE() << bad;
    } catch (const errors::Error& e) {
      const auto* md = e.find<errors::ErrorMetadata>();
      ASSERT_NE(md, nullptr) << bad;
      EXPECT_TRUE(md->code.is(errors::ErrorCode::Kind::BadRequest));
      EXPECT_EQ(md->short_msg, "InvalidId");
      EXPECT_EQ(e.display(), "Id `" + bad + "` was invalid.");
      EXPECT_EQ(e.chain(), "Id `" + bad + "` was invalid.: " + inner);
    }
  }
}

}  // namespace document_id_test
}  // namespace
}  // namespace quorva::value
