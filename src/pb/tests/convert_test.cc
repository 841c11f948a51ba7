// Conversions between the messages and the server's own types.
#include "pb/convert.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "pb/tests/hex.h"
#include "pb/wire.h"
#include "value/internal_id.h"

namespace quorva::pb {
namespace {
namespace convert_test {

using testing::to_hex;

value::InternalId counting_id() {
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  return value::InternalId(bytes);
}

std::string error_chain(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.chain();
  }
  return "no error";
}

TEST(DocumentIdMessage, CarriesBothFieldsAndConvertsBack) {
  value::DeveloperDocumentId id(value::TableNumber::try_from(300), counting_id());
  ::common::DeveloperDocumentId message = developer_document_id_to_proto(id);
  EXPECT_EQ(to_hex(encode(message)),
            "08 AC 02 12 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
  EXPECT_EQ(
      developer_document_id_from_proto(decode<::common::DeveloperDocumentId>(encode(message))), id);

  struct Case {
    const char* hex;
    const char* error;
  };
  const Case cases[] = {
      {"", "Missing `table_number` field"},
      {"12 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", "Missing `table_number` field"},
      {"08 01", "Missing `internal_id` field"},
      {"08 00 12 00", "Condition failed: `value > 0` (0 vs 0)"},
      {"08 01 12 00", "Invalid InternalId length: Expected 16 bytes but received 0"},
  };
  for (const Case& c : cases) {
    auto message_in = decode<::common::DeveloperDocumentId>(testing::from_hex(c.hex));
    EXPECT_EQ(error_chain([&] { developer_document_id_from_proto(message_in); }), c.error) << c.hex;
  }
}

TEST(DocumentIdMessage, PlainStructKeepsPresence) {
  ::common::DeveloperDocumentId message;
  message.set_table_number(0);
  value::DeveloperDocumentIdProto plain = to_plain(message);
  EXPECT_EQ(plain, (value::DeveloperDocumentIdProto{0, std::nullopt}));
  ::common::DeveloperDocumentId again = from_plain(plain);
  EXPECT_TRUE(again.has_table_number());
  EXPECT_FALSE(again.has_internal_id());
  EXPECT_EQ(to_hex(encode(again)), "08 00");
}

TEST(TabletIdBytes, SixteenBytesOnly) {
  value::TabletId tablet{counting_id().bytes()};
  EXPECT_EQ(tablet_id_from_bytes(tablet_id_to_bytes(tablet)), tablet);
  EXPECT_EQ(error_chain([] { tablet_id_from_bytes(std::string(15, 'x')); }),
            "Invalid InternalId length: Expected 16 bytes but received 15");
}

TEST(SyncedTs, AbsentPresentAndTooLarge) {
  quorva_data_sync::DataSyncCursor cursor;
  EXPECT_EQ(synced_ts(cursor), std::nullopt);
  set_synced_ts(cursor, sync_types::Timestamp::min());
  EXPECT_EQ(to_hex(encode(cursor)), "08 00");
  EXPECT_EQ(synced_ts(cursor), sync_types::Timestamp::min());
  cursor.set_synced_ts(UINT64_MAX);
  EXPECT_EQ(error_chain([&] { synced_ts(cursor); }), "ts 18446744073709551615 too large");
}

TEST(AdminKeyIdentity, DebugFormNamesTheMember) {
  quorva_keys::AdminKey key;
  EXPECT_EQ(identity_debug_string(key), "None");
  key.set_member_id(42);
  EXPECT_EQ(identity_debug_string(key), "MemberId(42)");
  key.mutable_system();
  EXPECT_EQ(identity_debug_string(key), "System");
}

}  // namespace convert_test
}  // namespace
}  // namespace quorva::pb
