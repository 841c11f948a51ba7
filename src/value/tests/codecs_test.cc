#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "value/base32.h"
#include "value/base64.h"
#include "value/sha256.h"
#include "value/value.h"

namespace quorva::value {
namespace {
namespace codecs_test {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + 97 * i + (i >> 2));
  return out;
}

std::string error_text(auto&& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.chain();
  }
  return "<no error>";
}

// ---- base32 ----

TEST(Base32, DecodesShortAndPartialGroups) {
  struct Case {
    std::string text;
    Bytes bytes;
  };
  const Case cases[] = {
      {"", {}},
      {"0", {}},       // one character holds no whole byte
      {"zz", {0xFF}},  // spare bits of the last character are dropped unexamined
      {"zw", {0xFF}},
      {"000", {0x00}},  // 15 bits: one byte
      {"zzzzzz", {0xFF, 0xFF, 0xFF}},
      {"0400000000000000000000000000248",
       {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x11}},
  };
  for (const Case& c : cases) {
    auto decoded = base32::decode(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
    EXPECT_EQ(decoded->size(), c.text.size() * 5 / 8) << c.text;
  }
}

TEST(Base32, RoundTripsEveryTailLength) {
  for (size_t n = 0; n <= 23; ++n) {
    Bytes bytes = pattern(n, static_cast<uint8_t>(n));
    std::string text = base32::encode(bytes);
    EXPECT_EQ(text.size(), base32::encoded_len(n));
    EXPECT_EQ(text.find_first_not_of(base32::kAlphabet), std::string::npos) << text;
    auto decoded = base32::decode(text);
    ASSERT_TRUE(decoded.ok()) << text;
    EXPECT_EQ(*decoded, bytes) << "n=" << n;
  }
  // Most significant bit first, missing low bits zero.
  EXPECT_EQ(base32::encode(Bytes{0xFF}), "zw");
  EXPECT_EQ(base32::encode(Bytes{0x00, 0x44, 0x32, 0x14, 0xC7}), "01234567");
}

TEST(Base32, ReportsTheFirstCharacterOutsideTheAlphabet) {
  struct Case {
    std::string text;
    char32_t character;
    size_t position;
  };
  const Case cases[] = {
      {"ZZ", U'Z', 0},
      {"0\xC3\xA9", U'\u00E9', 1},  // a whole UTF-8 character, at its byte offset
      {"0000000i", U'i', 7},
      {"00000000l0", U'l', 8},  // in the second group
      {"0o", U'o', 1},
      {"u", U'u', 0},
      {"0=", U'=', 1},
      {"0\xFF", U'\uFFFD', 1},  // not UTF-8 at all: the replacement character
  };
  for (const Case& c : cases) {
    auto decoded = base32::decode(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error().character, c.character) << c.text;
    EXPECT_EQ(decoded.error().position, c.position) << c.text;
    EXPECT_EQ(decoded.error().string, c.text);
  }
  auto accent = base32::decode("0\xC3\xA9").error();
  EXPECT_EQ(accent.display(), "Invalid character \xC3\xA9 at position 1 in 0\xC3\xA9");
  EXPECT_EQ(base32::decode("ZZ").error().debug_string(),
            "InvalidBase32Error { character: 'Z', position: 0, string: \"ZZ\" }");
  EXPECT_EQ(base32::decode("a'").error().debug_string(),
            "InvalidBase32Error { character: '\\'', position: 1, string: \"a'\" }");
}

// ---- base64 ----

TEST(Base64, EncodesAndDecodesBothAlphabets) {
  const Bytes zeros(16, 0);
  EXPECT_EQ(base64::encode_urlsafe(zeros), std::string(22, 'A'));
  EXPECT_EQ(base64::decode_urlsafe(std::string(22, 'A') + "=="), zeros);
  EXPECT_EQ(base64::decode_urlsafe(std::string(22, 'A')), zeros);
  EXPECT_EQ(base64::encode_urlsafe(Bytes{0xFB, 0xFF, 0xBF}), "-_-_");
  EXPECT_EQ(base64::encode_standard(Bytes{0xFB, 0xFF, 0xBF}), "+/+/");

  // The vectors of RFC 4648, section 10.
  const std::pair<std::string, std::string> rfc[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : rfc) {
    Bytes bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64::encode_standard(bytes), text);
    EXPECT_EQ(base64::decode_standard(text), bytes);
    std::string unpadded = text.substr(0, text.find('='));
    EXPECT_EQ(base64::encode_urlsafe(bytes), unpadded);
    EXPECT_EQ(base64::decode_urlsafe(unpadded), bytes);
  }

  for (size_t n = 0; n <= 40; ++n) {
    Bytes bytes = pattern(n, 0xF0);
    EXPECT_EQ(base64::decode_urlsafe(base64::encode_urlsafe(bytes)), bytes);
    EXPECT_EQ(base64::decode_standard(base64::encode_standard(bytes)), bytes);
  }
}

TEST(Base64, RefusesMalformedTexts) {
  struct Case {
    bool urlsafe;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {true, "AAAA+AAA", "Invalid symbol '+', offset 4."},
      {true, "AA/A", "Invalid symbol '/', offset 2."},
      {false, "AA-A", "Invalid symbol '-', offset 2."},
      {false, "AA_A", "Invalid symbol '_', offset 2."},
      {true, "AA=A", "Invalid symbol '=', offset 2."},
      {true, "AA\nA", "Invalid symbol '\\n', offset 2."},
      {true, std::string(21, 'A'), "Invalid base64 length 21"},
      {true, "A==", "Invalid base64 length 1"},
      {true, "AAAA=", "Invalid padding"},
      {true, "AAA==", "Invalid padding"},
      {true, "AB", "Invalid last symbol 'B', offset 1."},   // 4 spare bits, one set
      {true, "AAB", "Invalid last symbol 'B', offset 2."},  // 2 spare bits, one set
      {true, std::string(21, 'A') + "B", "Invalid last symbol 'B', offset 21."},
      {false, "AB==", "Invalid last symbol 'B', offset 1."},
  };
  for (const Case& c : cases) {
    auto run = [&] {
      if (c.urlsafe) {
        base64::decode_urlsafe(c.text);
      } else {
        base64::decode_standard(c.text);
      }
    };
    EXPECT_EQ(error_text(run), c.error) << c.text;
  }
}

// ---- SHA-256 ----

TEST(Sha256, KnownDigestsAndTheirForms) {
  Sha256Digest abc = Sha256::hash(std::string_view("abc"));
  EXPECT_EQ(abc.as_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc.as_base64(), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  EXPECT_EQ(abc.debug_string(), "Sha256Digest(" + abc.as_hex() + ")");
  EXPECT_EQ(Sha256::hash(std::string_view()).as_hex(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Two blocks of padding: FIPS 180-4's 448-bit message.
  EXPECT_EQ(
      Sha256::hash(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))
          .as_hex(),
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

  EXPECT_EQ(Sha256Digest::from_base64(abc.as_base64()), abc);
  EXPECT_EQ(Sha256Digest::from_base64(abc.as_base64().substr(0, 43)), abc);
  EXPECT_EQ(Sha256Digest::try_from(abc.to_vec()), abc);
  QuorvaValue v = abc.to_value();
  ASSERT_NE(v.as_bytes(), nullptr);
  EXPECT_EQ(v.as_bytes()->to_vec(), abc.to_vec());
  EXPECT_EQ(Sha256Digest::try_from(v), abc);
}

TEST(Sha256, PiecewiseWritesMatchOneCall) {
  Bytes message = pattern(1000, 7);
  Sha256Digest whole = Sha256::hash(message);
  for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}}) {
    Sha256 h;
    for (size_t i = 0; i < message.size(); i += piece) {
      h.write(std::span<const uint8_t>(message).subspan(i, std::min(piece, message.size() - i)));
    }
    EXPECT_EQ(h.finalize(), whole) << "pieces of " << piece;
  }
  // A copy taken mid-stream carries on independently of the original.
  Sha256 h;
  h.write(std::string_view("ab"));
  Sha256 fork = h;
  h.write(std::string_view("c"));
  fork.write(std::string_view("d"));
  EXPECT_EQ(h.finalize(), Sha256::hash(std::string_view("abc")));
  EXPECT_EQ(fork.finalize(), Sha256::hash(std::string_view("abd")));
}

TEST(Sha256, RefusesTextsAndListsOfTheWrongLength) {
  std::string b64_31 = base64::encode_standard(Bytes(31, 1));
  EXPECT_EQ(error_text([&] { Sha256Digest::from_base64(b64_31); }), "sha256 not 32 bytes");
  EXPECT_EQ(error_text([&] { Sha256Digest::from_base64("a-b"); }), "Invalid symbol '-', offset 1.");
  EXPECT_EQ(error_text([&] { Sha256Digest::try_from(Bytes(33, 0)); }),
            "Sha256 wasn't 32 bytes.: could not convert slice to array");
  EXPECT_EQ(error_text([] { Sha256Digest::try_from(QuorvaValue::string("abc")); }),
            "Unexpected non-bytes value in sha256digest");
  EXPECT_EQ(error_text([] { Sha256Digest::try_from(QuorvaValue::bytes(Bytes(31, 0))); }),
            "Sha256 wasn't 32 bytes.: could not convert slice to array");
  try {
    Sha256Digest::try_from(Bytes(31, 0));
    ADD_FAILURE() << "31 bytes accepted";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Sha256 wasn't 32 bytes.");
  }
}

}  // namespace codecs_test
}  // namespace
}  // namespace quorva::value
