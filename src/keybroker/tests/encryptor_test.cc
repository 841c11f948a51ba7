// Sealing and opening: the RFC 8452 vectors of AES-128-GCM-SIV, both modes, every refusal of a bad
// text, and the cursors and journals of the broker.
#include "keybroker/encryptor.h"

#include <gtest/gtest.h>

#include "errors/error_chain.h"
#include "errors/testing.h"
#include "keybroker/broker.h"
#include "keybroker/secret.h"
#include "pb/cursor.pb.h"

namespace quorva::keybroker {
namespace {
namespace encryptor_test {

using errors::testing::catch_error;

std::array<uint8_t, 16> key_bytes(std::string_view hex) {
  std::string raw = hex_decode(hex);
  std::array<uint8_t, 16> out{};
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

const Secret& secret() {
  static const Secret s = Secret::try_from(std::string(64, 'a'));
  return s;
}

TEST(EncryptorTest, Rfc8452Vectors) {
  // RFC 8452, Appendix C.1 (AEAD_AES_128_GCM_SIV).
  const auto key = key_bytes("01000000000000000000000000000000");
  std::array<uint8_t, 12> nonce{};
  nonce[0] = 3;
  EXPECT_EQ(hex_encode(aes_128_gcm_siv_seal(key, nonce, "", "")),
            "dc20e2d83f25705bb49e439eca56de25");
  EXPECT_EQ(hex_encode(aes_128_gcm_siv_seal(key, nonce, "", hex_decode("0100000000000000"))),
            "b5d839330ac7b786578782fff6013b815b287c22493a364c");
}

TEST(EncryptorTest, LayoutAndRoundTrips) {
  const Encryptor randomised = Encryptor::derive_from_secret(secret(), "one");
  const Encryptor deterministic =
      Encryptor::derive_from_secret(secret(), "one", Encryptor::Mode::kDeterministic);
  EXPECT_EQ(randomised.key(), deterministic.key());
  EXPECT_NE(randomised.key(), Encryptor::derive_from_secret(secret(), "two").key());
  // An empty message: 1 + 12 + 16 bytes, or 1 + 16 without the nonce.
  EXPECT_EQ(randomised.encrypt_bytes(1, "").size(), 58u);
  EXPECT_EQ(deterministic.encrypt_bytes(1, "").size(), 34u);
  const std::string a = randomised.encrypt_bytes(1, "message");
  const std::string b = randomised.encrypt_bytes(1, "message");
  EXPECT_NE(a, b);
  EXPECT_EQ(randomised.decrypt_bytes(1, a), "message");
  EXPECT_EQ(randomised.decrypt_bytes(1, b), "message");
  EXPECT_EQ(a.substr(0, 2), "01");
  // Upper case and a prefix are read too.
  std::string upper = a;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(randomised.decrypt_bytes(1, "0x" + upper), "message");
}

TEST(EncryptorTest, Refusals) {
  const Encryptor e = Encryptor::derive_from_secret(secret(), "one");
  const Encryptor other = Encryptor::derive_from_secret(secret(), "two");
  const std::string sealed = e.encrypt_bytes(1, "message");
  std::string flipped = sealed;
  flipped[30] = flipped[30] == '0' ? '1' : '0';
  const std::pair<std::string, std::string> cases[] = {
      {"", "failed to fill whole buffer"},
      {"01" + std::string(22, '0'), "failed to fill whole buffer"},
      {"02" + sealed.substr(2), "Invalid message version 2"},
      {flipped, "Failed to decrypt ciphertext"},
      {sealed.substr(0, 40), "Failed to decrypt ciphertext"},
      {"0", "Odd number of digits"},
      {"zz", "Invalid character 'z' at position 0"},
  };
  for (const auto& [text, message] : cases) {
    auto caught = catch_error([&] { e.decrypt_bytes(1, text); });
    EXPECT_EQ(caught.message, message) << text;
  }
  EXPECT_EQ(catch_error([&] { other.decrypt_bytes(1, sealed); }).message,
            "Failed to decrypt ciphertext");
}

TEST(SecretTest, Texts) {
  EXPECT_EQ(catch_error([] { Secret::try_from(std::string(62, 'a')); }).message,
            "Hex-decoded key was 31 bytes, not 32");
  EXPECT_EQ(catch_error([] { Secret::try_from(std::string(66, 'a')); }).message,
            "Hex-decoded key was 33 bytes, not 32");
  auto odd = catch_error([] { Secret::try_from(std::string(63, 'a')); });
  EXPECT_EQ(odd.chain, "Couldn't hexdecode key: Odd number of digits");
  EXPECT_EQ(Secret::try_from("0X" + std::string(64, 'A')).bytes(), secret().bytes());
}

common::query::Cursor cursor_after(std::vector<uint8_t> key) {
  return common::query::Cursor{
      common::interval::CursorPosition::after(common::interval::BinaryKey(std::move(key))),
      std::vector<uint8_t>(32, 9)};
}

TEST(BrokerTest, CursorsAndJournals) {
  const KeyBroker broker("app", secret());
  const common::query::Cursor after = cursor_after({1, 2, 3});
  const common::query::Cursor end{common::interval::CursorPosition::end(), {4, 5}};
  const std::string text = broker.encrypt_cursor(after);
  EXPECT_EQ(text, broker.function_runner_keybroker().encrypt_cursor(after));
  EXPECT_EQ(broker.decrypt_cursor(text), after);
  EXPECT_EQ(broker.decrypt_cursor(broker.encrypt_cursor(end)), end);

  // Another instance's cursor, a tampered one, a journal where a cursor belongs.
  const KeyBroker other("elsewhere", secret());
  auto foreign = catch_error([&] { broker.decrypt_cursor(other.encrypt_cursor(after)); });
  EXPECT_EQ(foreign.tag, "InvalidCursor");
  EXPECT_EQ(foreign.message, "Key is invalid for instance \"elsewhere\"");
  std::string tampered = text;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  auto bad = catch_error([&] { broker.decrypt_cursor(tampered); });
  EXPECT_EQ(bad.tag, "InvalidCursor");
  EXPECT_EQ(bad.chain, "Failed to parse cursor: Failed to decrypt ciphertext");

  std::optional<std::string> journal =
      broker.encrypt_query_journal(common::query::QueryJournal{after});
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(broker.decrypt_query_journal(journal).end_cursor, after);
  EXPECT_EQ(catch_error([&] { broker.decrypt_cursor(*journal); }).message,
            "Failed to parse cursor");
  EXPECT_FALSE(broker.encrypt_query_journal({}).has_value());
  EXPECT_FALSE(broker.decrypt_query_journal(std::nullopt).end_cursor.has_value());

  // A cursor message without a position.
  quorva_cursor::InstanceCursor no_position;
  no_position.set_instance_name("app");
  const Encryptor cursor_key = Encryptor::derive_from_secret(secret(), "quorva query cursor",
                                                             Encryptor::Mode::kDeterministic);
  auto missing = catch_error(
      [&] { broker.decrypt_cursor(cursor_key.encrypt_proto(kCursorVersion, no_position)); });
  EXPECT_EQ(missing.message, "Missing position field");
}

}  // namespace encryptor_test
}  // namespace
}  // namespace quorva::keybroker
